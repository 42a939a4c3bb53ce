// jev-proclist: prints the kept name of every process, one per line. The native counterpart of
// the example script proclist.sh.
#include <cstdio>
#include <string>

#include "proc_info.h"

int main() {
  for (const std::string& name : jevproc::ProcessNames("/proc")) {
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
