// Time bounds for tests that check when an event happens: never before its limit (checked as it
// is), and soon after it, within a slack that allows for a machine busy with other tests and is
// larger under the sanitizers, whose builds run several times slower.
#pragma once

#include <chrono>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

inline constexpr int kSlackFactor = kSanitizedBuild ? 3 : 1;

// The slack allowed after a limit: ms in a normal build, more under the sanitizers.
inline std::chrono::milliseconds Slack(int ms) {
  return std::chrono::milliseconds(ms * kSlackFactor);
}
inline double SlackSeconds(double seconds) { return seconds * kSlackFactor; }
