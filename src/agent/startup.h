// The agent's start-up road: the banner, the command line, the self-tests, the probe of the
// listening port, the daemon start and the pid file.
#pragma once

#include <cstdio>
#include <vector>

#include "base/dzstring.h"
#include "base/handles.h"
#include "config/settings.h"

// Prints the seven banner lines.
void PrintBanner();

// Prints msg and the usage text and ends the process with exit code 1.
[[noreturn]] void showhelp(const char* msg);

// "jev --version" / "-V" and "jev --help" / "-h", recognised only as the sole argument, and
// "jev --script-digest FILE": prints the version, the usage or the digest that the scripts list
// needs for FILE, and returns the exit status (0; 1 when FILE cannot be read). "jev -t FILE" /
// "--check-config FILE" checks the configuration file: 0 when the agent would start with it,
// else 1. -1 for any other command line, which ParseCommandLine reads.
int InformationRequest(int argc, char** argv);

// Reads the command line into the command-line fields of settings (interactive, verbose,
// verboseDebug, cfgPath, port). Accepted form: [-i|-d] [-v] [-vd] [-p <port>] <cfg_file>, in
// this order, each option compared with the whole argument. A bad command line ends the
// process through showhelp.
void ParseCommandLine(int argc, char** argv, TJEVSettings& settings);

// The lines of the configuration file that the load passed over (unknown keys, numbers that are
// not numbers, filter marks that do not match the list), each as "Warning: FILE:LINE: text" on
// the console and in the bad-connections log (when logfails is on). The start goes on.
void ReportConfigurationWarnings(int interactive);

// The cipher and packet-encryption self-tests with their console lines; a failure ends the
// process with exit code 3.
void RunSelfTests(const TJEVSettings& settings);

// The agent's listening sockets, one per item of the host setting, in the order of the items.
using ListeningSockets = std::vector<UniqueFd>;

// Opens a listening socket for every item of the current host setting (ListenHosts) on the port
// setting: up to three attempts, one second apart (also after the last). "::" alone takes both
// families; beside other items it takes IPv6 only. 1 with the close-on-exec sockets in socks;
// 0 with socks empty and err set (for a list, prefixed with the item that failed and ": ").
int Listen(ListeningSockets& socks, String& err);

// The environment variable through which a re-executing agent hands its listening sockets to the
// new image: the descriptor numbers in decimal, separated by commas (one number for one socket).
inline constexpr char kListenFdVariable[] = "JEV_LISTEN_FD";

// The listening sockets handed over by the image this one replaced, taken out of the environment
// (so no program the agent runs sees it) and made close-on-exec; none when there are none or one
// of them is not a listening TCP socket. Called first thing, before any thread starts.
std::vector<int> TakeHandedListeners();
// Whether the handed sockets fds listen on exactly the addresses and port of the current
// settings, in order, and then moves them into socks; otherwise they are closed and fds emptied.
bool KeepHandedListeners(std::vector<int>& fds, ListeningSockets& socks);

// Closes every descriptor above 2 but those in keep: a daemon keeps none of those it inherited
// from the program that started it (a terminal's pipes, files the shell left open), which would
// otherwise stay open for the daemon's life and reach every program it runs. Called before the
// agent opens any descriptor of its own.
void CloseInheritedDescriptors(const std::vector<int>& keep);

// Forks. The parent (the starting command) stays until the daemon is ready: it shows what the
// daemon prints meanwhile, then prints "Daemon started" and exits with 0; when the daemon ends
// before it is ready, the parent says so and exits with the daemon's exit code. The child
// detaches (setsid), reads /dev/null, prints into the parent's console until DaemonReady,
// installs the SIGHUP handler and returns 0. Returns -1 when the fork fails.
int daemon_init();

// In the daemon, once its listening socket and pid file are made: lets the starting command end,
// points standard output and error at /dev/null, and waits (at most five seconds) until the
// starting command has ended. true when it has: the daemon is then no longer its child, and a
// service manager that started the command sees the daemon as its own child.
bool DaemonReady();

// The pid file of a daemon: open, write-locked for the life of the process.
struct PidFile {
  UniqueFile file;  // null when there is no pid file
  String path;      // the path that was created and locked
};

// Creates the file named by the pidfile setting (and its missing folders, owner-only), takes a
// write lock on it without waiting and writes the process id. On failure the reason is reported
// ("Failed to create pid file %s" or "Failed to lock pid file %s" in the log, the same with the
// system's reason on standard output) and the result holds no file; an existing file that
// cannot be locked is left as it was.
PidFile createpidfile();

// Deletes the pid file that createpidfile made and releases its lock; nothing for an empty one.
void closepidfile(PidFile& pid);
