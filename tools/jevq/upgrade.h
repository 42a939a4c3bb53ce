// jevq upgrade: sends a new executable to an agent with UpgradeCode and waits until the agent
// answers again from its new process.
#pragma once

#include <string>
#include <vector>

#include "base/dzstring.h"

// Where and how to reach the agent: the values of jevq's options.
struct UpgradeTarget {
  std::string host;
  int port = 0;
  int timeoutMs = 0;  // bounds each step: connecting, each piece of the transfer, each reply
  String password;
};

// The whole "jevq upgrade [--wait MS] FILE" command; args are the words after "upgrade".
// Prints the final reply and the outcome; returns jevq's exit status.
int RunUpgrade(const UpgradeTarget& target, const std::vector<std::string>& args);
