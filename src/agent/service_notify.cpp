// The daemon's word to its service manager: see service_notify.h.
#include "agent/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/handles.h"

int NotifyMainPid(pid_t pid) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length < 2 || length > sizeof(addr.sun_path)) return 0;
  std::memcpy(addr.sun_path, name, length);
  // An abstract name has no NUL at its end and counts only its own bytes.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  socklen_t addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

  UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0) return 0;
  std::string message = "MAINPID=" + std::to_string(pid) + "\n";
  ssize_t sent = sendto(sock.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), addrLength);
  return sent == static_cast<ssize_t>(message.size()) ? 1 : 0;
}
