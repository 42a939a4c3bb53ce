// Coverage builds (JEV_COVERAGE, made by scripts/coverage) record which lines ran. Their
// counters are written at a normal exit only, and the agent ends through _exit, execve and
// signals: DumpCoverage writes them first. In other builds it does nothing.
#pragma once

#ifdef JEV_COVERAGE
extern "C" void __gcov_dump(void);
inline void DumpCoverage() { __gcov_dump(); }
#else
inline void DumpCoverage() {}
#endif
