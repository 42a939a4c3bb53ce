// The commands that run programs on the host: the shell script sent by the monitoring server,
// an external command line as a test and as an action, and the administrator's configured
// scripts that list processes, count a process's instances and measure CPU usage.
#pragma once

#include <string>

#include "config/status.h"
#include "protocol/jev_const.h"

// The commands that run what the server sends take the connection too: the administrator's
// allow-lists (programsfile, scriptsfile) refuse what they do not list with the command's "600"
// refusal, and the refusal is reported with the peer's address.

// The text of a TEST-ShellScript script as its file will hold it: the decoded parameter with
// each CR LF made LF.
String ScriptFileText(const String& decoded);
// The SHA-256 digest of such a text in hexadecimal, as the scripts list holds it.
std::string ScriptDigest(const String& text);

// TEST-ShellScript: writes parameter 2 (the script text) into a fresh owner-only temporary file,
// runs the template of parameter 1 with "%script%" and "%params%" (parameter 3) filled in, under
// the time-out of parameter 4 (seconds; 0 none), and replies "200" with the first output line
// that begins with "scriptres:" (else the last non-empty one) and the first n non-empty output
// lines (n = parameter 5). Both temporary files are removed on every path.
void ProcessTest_ShellScript(const CXRequest& parameters, JEVReply& reply,
                             const ThreadParams& connection);
// TEST-ExternalPrg: runs the command line of parameter 1 under the time-out of parameter 4
// (milliseconds) and replies "200" with its exit code, or "301" with the runner's text.
void ProcessTest_External(const CXRequest& parameters, JEVReply& reply,
                          const ThreadParams& connection);
// ACT-ExternalCmd: like TEST-ExternalPrg, in the working directory of parameter 2; parameter 3
// must be a number; the time-out is parameter 4.
void ProcessAct_ExternalCmd(const CXRequest& parameters, JEVReply& reply,
                            const ThreadParams& connection);
// GetProcessesList: the lines that the proclistscript prints, each followed by CR LF.
void ProcessInfo_ProcessesList(const CXRequest& parameters, JEVReply& reply);
// TEST-Process: the integer that the proccntscript prints for the process name of parameter 2.
void ProcessTest_Process(const CXRequest& parameters, JEVReply& reply);
// TEST-CPU: the number that the cpuusagescript prints, with four decimals.
void ProcessTest_CPU(const CXRequest& parameters, JEVReply& reply);
