// Loopback sockets for tests that play the service an agent or a probe talks to.
#pragma once

#include <string>
#include <vector>

#include "base/handles.h"

// A socket of type (SOCK_STREAM or SOCK_DGRAM) bound to addr, a loopback address of either
// family ("127.0.0.1", "::1"), on a port the system picks, which goes to port. Stream sockets
// listen. An invalid fd when it fails.
UniqueFd BoundLoopbackSocket(int type, int& port, const char* addr = "127.0.0.1");

// Whether this machine has the IPv6 loopback address ::1 (IPv6 may be switched off). The tests
// on ::1 skip without it.
bool HasIPv6Loopback();

// Waits at most ms for fd to become readable.
bool WaitReadable(int fd, int ms);

// What one receive got, and when (seconds since the collection began).
struct Arrival {
  std::string bytes;
  double seconds = 0;
};
// Receives from fd (a connected stream socket or a datagram socket) until count pieces came,
// the peer closed, or ms passed.
std::vector<Arrival> Collect(int fd, int count, int ms);
