// The main loop of the agent: process-control requests, port changes, accepting connections,
// the accept-time filter and the hand-off to connection threads; the SIGSEGV and SIGHUP
// handlers.
#pragma once

#include "agent/startup.h"

// The SIGSEGV handler: reports the fault with a plain write; after three minutes of uptime it
// raises the reload request so that the main loop re-executes the agent. Async-signal-safe.
void reloadapp(int sig);
// The SIGHUP handler: records that the configuration must be reloaded; the main loop does the
// reload at the start of its next turn. Async-signal-safe.
void reloadcfg(int sig);

// Installs reloadapp for SIGSEGV and ignores SIGPIPE. SIGTERM and SIGINT wake the main loop,
// which ends the programs still running (and deletes their temporary files), removes the pid
// file and then ends the process by that same signal.
void InstallSignalHandlers();
// Installs reloadcfg for SIGHUP (daemon mode).
void InstallReloadHandler();

// Runs the listener loop on listeners until the process ends or replaces itself. pid is the
// daemon's pid file (may hold no file); argv and envp are handed unchanged to a re-executed
// image. Returns the exit code of the main function (4 after a fatal accept error).
int RunListener(ListeningSockets listeners, PidFile& pid, char** argv, char** envp);

// Ends the process with code: the programs still running are ended first (SIGTERM, SIGKILL
// after a grace of 2 s) and their temporary files deleted; then the process ends at once, since
// the connection threads still running must not see the globals destroyed under them. Output is
// flushed first, one whole line at a time. In builds with AddressSanitizer the leak check runs
// first.
[[noreturn]] void EndProcess(int code);

// Waits until no connection thread is being served any more, at most timeoutMs milliseconds,
// so that a reply to QUIT or ReloadApp leaves before the process ends. 1: none left.
int WaitForConnections(int timeoutMs);
