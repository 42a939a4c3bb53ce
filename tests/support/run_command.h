// Runs a shell command line for tests that drive the built programs from the outside.
#pragma once

#include <string>

struct RunResult {
  int status;       // the exit status, or -1 when the command did not exit normally
  std::string out;  // its standard output
};

// Runs line with /bin/sh and returns its exit status and standard output.
RunResult RunCommand(const std::string& line);
