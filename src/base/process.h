// The child process runner: runs one program with the agent's own word splitting (no shell), in
// a session of its own, with its standard streams on given files, and waits for it under a
// time-out or leaves it running. Every function may run on several threads at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/dzstring.h"

// The most words a command line gives and the bytes they may take, a zero byte after each.
inline constexpr int kMaxCommandWords = 23;
inline constexpr int kCommandWordBytes = 1024;

// The words of cmdline (null gives none). Spaces between words are skipped. A word that begins
// with ' or " runs to the next equal quote (consumed) or the end, with nothing inside
// interpreted; the next word starts right after the closing quote. Any other word runs to the
// next space or tab, which is consumed. At most kMaxCommandWords words are taken, and splitting
// stops before the first word that would not fit into kCommandWordBytes.
std::vector<std::string> SplitCommandLine(const char* cmdline);

// Runs cmdline (split by SplitCommandLine; a first word without "/" is looked up in PATH) as a
// child that leads its own session, with standard input from inPath and standard output and
// error to outPath and errPath (null: "/dev/null"; output files are created with mode 0600 or
// truncated; equal output paths share one file), in workDir (null: the agent's own directory).
// The child starts with SIGPIPE at its default, an empty signal mask and no descriptor of the
// agent besides the three streams.
// timeoutMs: -1 returns after one second at most, leaving a running child to go on (it is
// reaped when it ends); 0 waits without limit; > 0 kills the child once more than that many
// milliseconds have passed, counted in whole seconds; < -1 kills it at once. A kill reaches
// every process of the child's session and process group and every descendant through the
// parent chain (see ProcessTree).
// 1: the program ran, exitCode holds its exit status (0 for a -1 child still running).
// 0: it did not run to a normal end, err says why ("fork error", "exec error: <reason>", only
// "exec error" for -1, "cannot terminate process", "abnormal termination"); exitCode is
// unchanged.
int SystemEx2(const char* cmdline, const char* workDir, const char* inPath, const char* outPath,
              const char* errPath, int timeoutMs, int& exitCode, String& err);
// SystemEx2 with the words given as they are (the first the program), no splitting.
int SystemEx2(std::vector<std::string> words, const char* workDir, const char* inPath,
              const char* outPath, const char* errPath, int timeoutMs, int& exitCode, String& err);
// SystemEx2 with every stream on "/dev/null".
int SystemEx(const char* cmdline, const char* workDir, int timeoutMs, int& exitCode, String& err);

// Runs text with "/bin/sh -c" and waits for it without a time-out, like the C library's system:
// the shell's wait status, or -1 when no child could be created. The shell leads a session of
// its own (so the agent's stop can end it with everything it started), keeps the agent's
// standard streams, starts with SIGPIPE at its default and an empty signal mask, and inherits
// no other descriptor of the agent.
int RunShellCommand(const char* text);

// Runs words (the first the program, found and run as execvp would find and run it) with
// standard output, standard error and descriptor 3 on the file at outPath, emptied first, as
// RunShellCommand runs "WORDS 1>OUT 2>&1 3>&1" but without the shell in between: the program's
// wait status, -1 when no child could be created, or kNotRun when the program could not be
// run (not there, not executable), for which the shell would have said why.
constexpr int kNotRun = -2;
int RunWithOutput(std::vector<std::string> words, const char* outPath);

// text as one shell word: in single quotes, each ' written as '\''.
String QuoteShellWord(const String& text);

// For the agent's stop, reload and upgrade: ends the children that SystemEx2 (any time-out but
// -1) and RunShellCommand still wait for, each with every process of its session and process
// group and every descendant through the parent chain: SIGTERM, then SIGKILL to whatever is
// left after graceMs. Then deletes every file made by CreateRunFile that is still in use. From
// then on no child starts ("fork error", -1) and CreateRunFile fails, until AllowChildren.
void EndRunningChildren(int graceMs);
// Lets children start again after EndRunningChildren (a re-execution that failed).
void AllowChildren();
// Reaps the ended children that no run waits for: those that an earlier image of the agent
// left behind (a re-execution keeps the process and with it its children). For the main loop.
void CollectStrayChildren();

// Creates path exclusively (never through an existing name or a link) with mode (less the
// umask) and records it, so that EndRunningChildren deletes it should the agent stop while it
// is in use. The open, close-on-exec descriptor, or -1 (also while the agent stops).
int CreateRunFile(const char* path, mode_t mode);
// Deletes a file made by CreateRunFile and forgets it.
void RemoveRunFile(const char* path);
