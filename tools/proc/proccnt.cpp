// jev-proccnt NAME: prints how many processes have the kept name NAME, as one integer; the
// helper itself is not counted. The native counterpart of the example script proccnt.sh.
#include <unistd.h>

#include <cstdio>

#include "proc_info.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: jev-proccnt NAME\n", stderr);
    return 2;
  }
  std::printf("%d\n", jevproc::CountProcesses("/proc", argv[1], ::getpid()));
  return 0;
}
