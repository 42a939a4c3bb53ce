// Word to the service manager that supervises the daemon (systemd sets NOTIFY_SOCKET for a unit
// with NotifyAccess=): which process the daemon is. A re-executed daemon forks again, so after a
// ReloadApp or an upgrade the daemon is a new process, and the manager learns it from here at
// once instead of from a pid file that the old process may have outlived.
#pragma once

#include <sys/types.h>

// Sends "MAINPID=<pid>\n" to the datagram socket that NOTIFY_SOCKET names (a path, or an
// abstract name written with a leading '@'). 1 when sent; 0 without NOTIFY_SOCKET or when the
// socket cannot be reached, which changes nothing else.
int NotifyMainPid(pid_t pid);
