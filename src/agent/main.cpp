// jev: the monitoring agent's process. Start-up road, then the listener loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/connection.h"
#include "agent/listener.h"
#include "agent/service_notify.h"
#include "agent/startup.h"
#include "config/output.h"
#include "config/settings.h"
#include "net/iplib.h"

int main(int argc, char** argv, char** envp) {
  // Whole console lines reach a pipe or a terminal as they are written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  LimitAllocatorArenas();

  int informed = InformationRequest(argc, argv);
  if (informed >= 0) return informed;

  // Before anything else that runs, as it edits the environment.
  std::vector<int> handed = TakeHandedListeners();

  PrintBanner();
  printf("Command line checking .. ");
  TJEVSettings settings;
  ParseCommandLine(argc, argv, settings);
  if (!settings.interactive) CloseInheritedDescriptors(handed);
  printf("Ok\nSettings checking .. ");

  String err;
  if (!settings.LoadOptions(err)) {
    err.SetZero();
    printf("Error\n%s\nPlease check '%s' file\n\n", err.Data(), settings.cfgPath);
    return 1;
  }
  if (err.Length() == 0) {
    puts("Ok");
  } else {
    err.SetZero();
    printf("Warning: %s\n", err.Data());
  }
  const int interactive = settings.interactive;
  PublishSettings(std::move(settings));
  ReportConfigurationWarnings(interactive);

  RunSelfTests(*CurrentSettings());

  printf("Sock testing .. ");
  fflush(stdout);
  // Sockets kept by the image this one replaced prove the port, and their queues hold the
  // connections that arrived meanwhile.
  ListeningSockets listeners;
  if (!KeepHandedListeners(handed, listeners)) {
    ListeningSockets probe;
    if (!Listen(probe, err)) {
      printf("TCP listen error:\n%s\n\n", err.Data());
      return 4;
    }
    for (const UniqueFd& sock : probe) shutdown(sock.Get(), SHUT_RDWR);
  }
  puts("Ok");

  if (!interactive && daemon_init() < 0) {
    String reason = GetErrorStr(errno);
    reason.SetZero();
    fprintf(stderr, "Error initializing daemon: %s\n", reason.Data());
    return 2;
  }
  InstallSignalHandlers();

  if (listeners.empty() && !Listen(listeners, err)) {
    printf("TCP listen error: %s\n\n", err.Data());
    return 4;
  }
  PidFile pid;
  if (!interactive && CurrentSettings()->pidfile.Length() > 0) pid = createpidfile();
  // The starting command ends only now, so a service manager that reads the pid file when it
  // ends finds this process there. The word to the manager waits for that end: sent while the
  // starter still lived, it would name a process that is not the manager's child.
  if (!interactive && DaemonReady()) NotifyMainPid(getpid());
  showmessage("Listening...\n", LOCAL, MsgInfo, 0);

  // Connection threads may still run: end without tearing the globals down under them.
  EndProcess(RunListener(std::move(listeners), pid, argv, envp));
}
