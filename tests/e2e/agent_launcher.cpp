// Runs the built agent with this program's own arguments: what an upgrade sends in a build whose
// agent is too large for an upgrade transfer (a sanitizer build), being a small executable that
// starts the same agent.
#include <unistd.h>

int main(int, char** argv) {
  ::execv(JEV_AGENT_BINARY, argv);
  return 127;
}
