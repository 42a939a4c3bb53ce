// The smoke run of a benchmark (JEV_BENCH_SMOKE=1, set by scripts/test for every benchmark):
// small sizes and seconds of run time, the figures and ratios printed as always, and exit
// status 0 also when a target is missed, since a busy test machine says nothing about the
// targets; it shows that the benchmark still runs. A benchmark that cannot run, or gets a wrong
// answer, still ends with a status other than 0.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

inline bool SmokeRun() {
  const char* v = std::getenv("JEV_BENCH_SMOKE");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// size in a full run, small in a smoke run.
inline long long SmokeSize(long long size, long long small) { return SmokeRun() ? small : size; }

// A Google Benchmark minimum time: seconds in a full run, a hundredth of a second in a smoke run.
inline double SmokeMinTime(double seconds) { return SmokeRun() ? 0.01 : seconds; }

// The exit status of a run that missed missed targets: 1 when any was missed, except in a smoke
// run, which says so and ends with 0.
inline int TargetStatus(int missed) {
  if (missed == 0) return 0;
  if (!SmokeRun()) return 1;
  std::printf("smoke run: %d target(s) missed, not judged at this size\n", missed);
  return 0;
}

}  // namespace bench
