// A program that answers --version as the agent does but never serves: an upload that passes
// the check before the swap and still does not come up. It ends at once with status 1, or, with
// JEV_FAKE_AGENT_HANG in its environment, waits (at most a minute) without listening.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("jev 9.9.9 (agent version 1.28)");
    return 0;
  }
  if (std::getenv("JEV_FAKE_AGENT_HANG") != nullptr) {
    for (int i = 0; i < 60; ++i) ::sleep(1);
  }
  return 1;
}
