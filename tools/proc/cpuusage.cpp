// jev-cpuusage: prints the share of CPU time the host spent busy over one second, in percent
// with one decimal. The native counterpart of the example script cpuusage.sh.
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "proc_info.h"

int main() {
  const jevproc::CpuSample first = jevproc::ReadCpuSample("/proc/stat");
  if (!first.ok) return 1;
  timespec left{1, 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  const jevproc::CpuSample second = jevproc::ReadCpuSample("/proc/stat");
  if (!second.ok) return 1;
  std::printf("%s\n", jevproc::FormatTenths(jevproc::BusyTenths(first, second)).c_str());
  return 0;
}
