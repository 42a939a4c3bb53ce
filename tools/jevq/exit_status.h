// The exit statuses of jevq, shared by its commands.
#pragma once

constexpr int kExitOk = 0;            // result 200 (for upgrade: and the agent is back)
constexpr int kExitOtherResult = 1;   // any other result
constexpr int kExitUsage = 2;         // usage error, unreadable password or file
constexpr int kExitNoReply = 3;       // the agent closed without a reply
constexpr int kExitNoConnection = 4;  // cannot connect, or timed out
