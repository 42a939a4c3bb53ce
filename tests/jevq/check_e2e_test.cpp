// jevq check against the real agent: every friendly test as a plugin, its output line and exit
// status, the log bookmark across many runs, and UNKNOWN when the agent cannot answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/handles.h"
#include "e2e/agent_process.h"
#include "support/run_command.h"

namespace {

class CheckE2eTest : public AgentTest {
 protected:
  // "jevq check ARGS" against the agent started here; "pass" replaces the password.
  RunResult Check(const std::string& args, const std::string& pass = "") {
    std::string env = "JEV_PASSWORD='" + (pass.empty() ? password : pass) + "' ";
    return RunCommand(env + JevqBinary() + " check " + args + " -p " + std::to_string(port) +
                      " -t 8 --state-dir " + PathOf("state") + " 2>&1");
  }
  void Append(const std::string& name, const std::string& text) {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::app);
    out << text;
  }
};

// A loopback TCP listener that answers every connection with a greeting, or a UDP socket that
// echoes datagrams, served by a thread until the object ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_.Get(), 8);
    thread_ = std::thread([this, type] { Serve(type); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
  }
  int port = 0;

 private:
  void Serve(int type) {
    while (!stop_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (type == SOCK_STREAM) {
        UniqueFd c(::accept(fd_.Get(), nullptr, nullptr));
        if (c.Get() >= 0) ::send(c.Get(), "220 ready\r\n", 11, MSG_NOSIGNAL);
        continue;
      }
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          ::recvfrom(fd_.Get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        ::sendto(fd_.Get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
  }
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Has(const RunResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos;
}

TEST_F(CheckE2eTest, UnknownWhenTheAgentCannotAnswer) {
  StartAgent("textlog=0\n");
  std::string log = WriteFile("app.log", "a line\n");
  RunResult wrong = Check("log " + log + " --search a", "wrong password");
  EXPECT_EQ(wrong.status, 3) << wrong.out;
  EXPECT_TRUE(Has(wrong, "JEV LOG UNKNOWN - the agent at 127.0.0.1:")) << wrong.out;
  EXPECT_TRUE(Has(wrong, "closed the connection without a reply (wrong password")) << wrong.out;

  RunResult disabled = Check("log " + log + " --search a");
  EXPECT_EQ(disabled.status, 3) << disabled.out;
  EXPECT_TRUE(Has(disabled, "UNKNOWN - the agent refuses the test (600 test is not allowed)"))
      << disabled.out;

  StopAgent();
  RunResult stopped = Check("log " + log + " --search a");
  EXPECT_EQ(stopped.status, 3) << stopped.out;
  EXPECT_TRUE(Has(stopped, "JEV LOG UNKNOWN - no reply from the agent at 127.0.0.1:"))
      << stopped.out;
  EXPECT_EQ(Check("cpu --value").status, 3);
  // None of these runs placed a bookmark.
  for (const auto& entry : std::filesystem::directory_iterator(PathOf("state"))) {
    EXPECT_FALSE(entry.path().string().ends_with(".state")) << entry.path();
  }

  RunResult usage = Check("file");
  EXPECT_EQ(usage.status, 3);
  EXPECT_TRUE(Has(usage, "JEV UNKNOWN - the file test takes 1 argument")) << usage.out;
  RunResult help = RunCommand(JevqBinary() + " check --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Has(help, "log PATH --search TEXT")) << help.out;
  EXPECT_TRUE(Has(RunCommand(JevqBinary() + " --help"), "jevq check TEST"));
}

TEST_F(CheckE2eTest, FileAndFolderTests) {
  StartAgent();
  std::string file = WriteFile("data.bin", std::string(1000, 'x'));
  RunResult ok = Check("file " + file + " -w 3600 -c 7200");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(Has(ok, "JEV FILE OK - " + file + ": 1000 bytes, modified ")) << ok.out;
  EXPECT_TRUE(Has(ok, ";3600;7200 size=1000B;;;0\n")) << ok.out;
  RunResult big = Check("file " + file + " --size -w 500");
  EXPECT_EQ(big.status, 1) << big.out;
  EXPECT_TRUE(Has(big, "| size=1000B;500;;0 age=")) << big.out;
  RunResult missing = Check("file " + PathOf("none"));
  EXPECT_EQ(missing.status, 2) << missing.out;
  EXPECT_EQ(Check("file " + file + " --size --value").out, "1000\n");

  ::mkdir(PathOf("folder").c_str(), 0700);
  WriteFile("folder/b.log", "1234");
  WriteFile("folder/c.txt", std::string(1000, 'c'));
  RunResult count = Check("count " + PathOf("folder") + " --mask '*.log' -c 0");
  EXPECT_EQ(count.status, 2) << count.out;
  EXPECT_TRUE(Has(count, "JEV COUNT CRITICAL - 1 files in " + PathOf("folder") + " | files=1;;0;0"))
      << count.out;
  RunResult size = Check("foldersize " + PathOf("folder") + " -w 500");
  EXPECT_EQ(size.status, 1) << size.out;
  EXPECT_TRUE(Has(size, "| size=1004B;500;;0")) << size.out;

  WriteFile("empty", "");
  RunResult crc = Check("crc " + PathOf("empty") + " --expect 0xFFFFFFFF");
  EXPECT_EQ(crc.status, 0) << crc.out;
  EXPECT_EQ(Check("crc " + PathOf("empty") + " --changed").status, 0);
  WriteFile("empty", "now with data");
  RunResult changed = Check("crc " + PathOf("empty") + " --changed");
  EXPECT_EQ(changed.status, 2) << changed.out;
  EXPECT_TRUE(Has(changed, ", changed from 4294967295 (0xFFFFFFFF)")) << changed.out;
  EXPECT_EQ(Check("crc " + PathOf("empty") + " --changed").status, 0);

  RunResult disk = Check("disk " + Dir() + " -c 0:");
  EXPECT_EQ(disk.status, 0) << disk.out;
  EXPECT_TRUE(Has(disk, "% available (")) << disk.out;
  EXPECT_TRUE(Has(disk, "| available=")) << disk.out;
  EXPECT_EQ(Check("disk " + Dir() + " -c @0:100").status, 2);
  EXPECT_EQ(Check("disk " + PathOf("none")).status, 3);
}

TEST_F(CheckE2eTest, NetworkProbes) {
  StartAgent();
  LoopbackServer tcp(SOCK_STREAM);
  std::string target = "127.0.0.1 " + std::to_string(tcp.port);
  RunResult ok = Check("tcp " + target + " --expect 220 -w 5000");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(Has(ok, "JEV TCP OK - TCP 127.0.0.1:" + std::to_string(tcp.port) + " answered in "))
      << ok.out;
  EXPECT_TRUE(Has(ok, "ms;5000;;0")) << ok.out;
  RunResult mismatch = Check("tcp " + target + " --expect 250");
  EXPECT_EQ(mismatch.status, 2) << mismatch.out;
  EXPECT_TRUE(Has(mismatch, "answer: 220 ready")) << mismatch.out;
  RunResult refused = Check("tcp 127.0.0.1 " + std::to_string(FreeLoopbackPort()));
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_TRUE(Has(refused, "JEV TCP CRITICAL")) << refused.out;
  RunResult unresolved = Check("tcp " + std::string(70, 'a') + ".invalid 80");
  EXPECT_EQ(unresolved.status, 3) << unresolved.out;

  LoopbackServer udp(SOCK_DGRAM);
  RunResult echo =
      Check("udp 127.0.0.1 " + std::to_string(udp.port) + " --send 'ping\\n' --expect ping");
  EXPECT_EQ(echo.status, 0) << echo.out;
  EXPECT_TRUE(Has(echo, "| time=")) << echo.out;
}

TEST_F(CheckE2eTest, ProcessCpuAndProgram) {
  std::string count = WriteFile("count.sh", "#!/bin/sh\necho 3\n");
  std::string cpu = WriteFile("cpu.sh", "#!/bin/sh\necho 12.5\n");
  ::chmod(count.c_str(), 0700);
  ::chmod(cpu.c_str(), 0700);
  StartAgent("proccntscript=" + count + "\ncpuusagescript=" + cpu + "\n");
  RunResult procs = Check("process sshd -c 1:5");
  EXPECT_EQ(procs.status, 0) << procs.out;
  EXPECT_TRUE(Has(procs, "JEV PROCESS OK - 3 processes named sshd | processes=3;;1:5;0"))
      << procs.out;
  EXPECT_EQ(Check("process sshd -w 0:2").status, 1);
  RunResult usage = Check("cpu -w 10 -c 90");
  EXPECT_EQ(usage.status, 1) << usage.out;
  EXPECT_TRUE(Has(usage, "JEV CPU WARNING - CPU usage 12.50% | cpu=12.50%;10;90;0;100"))
      << usage.out;
  EXPECT_EQ(Check("cpu --value").out, "12.50\n");

  RunResult fails = Check("program /bin/false");
  EXPECT_EQ(fails.status, 2) << fails.out;
  EXPECT_TRUE(Has(fails, "/bin/false exited with code 1 | exitcode=1;;0")) << fails.out;
  EXPECT_EQ(Check("program /bin/true").status, 0);
  EXPECT_EQ(Check("program /bin/false -w 0 -c 1").status, 1);
}

TEST_F(CheckE2eTest, LogReportsEveryNewMatchExactlyOnceAcrossRuns) {
  StartAgent();
  std::string log = WriteFile("app.log", "old error line\n");
  std::string args = "log " + log + " --search error";
  RunResult first = Check(args);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(Has(first, "watching " + log)) << first.out;

  int id = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int wanted = run % 4;  // 0, 1, 2 or 3 new matches, between other lines
    std::string firstMatch;
    std::string text;
    for (int i = 0; i < wanted; ++i) {
      std::string line = "error " + std::to_string(++id);
      if (i == 0) firstMatch = line;
      text += "info " + std::to_string(id) + "\n" + line + "\n";
    }
    if (run == 6) {
      // Rotation: the file is replaced by a shorter one holding only the new lines.
      WriteFile("app.log", text);
    } else {
      Append("app.log", text);
    }
    RunResult r = Check(args);
    if (wanted == 0) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(Has(r, "no new matching line | matches=0;;0;0") ||
                  Has(r, "no new matching line in " + log + " | matches=0;;0;0"))
          << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Has(r, std::to_string(wanted) +
                           (wanted == 1 ? " new matching line in " : " new matching lines in ")))
        << r.out;
    std::string note = run == 6 ? " (the file was replaced; read from its start)" : "";
    EXPECT_TRUE(Has(r, "the first: " + firstMatch + note + " | matches=" + std::to_string(wanted)))
        << r.out;
  }

  // Rotation to a new file that outgrew the old one before the next run: its first line tells
  // it apart, and it is read whole.
  std::string rotated = "started again\n" + std::string(4000, '.') + "\nerror r1\nerror r2\n";
  WriteFile("app.log", rotated);
  RunResult grown = Check(args);
  EXPECT_EQ(grown.status, 2) << grown.out;
  EXPECT_TRUE(Has(grown, "2 new matching lines in " + log +
                             ", the first: error r1 (the file was "
                             "replaced; read from its start) | matches=2"))
      << grown.out;
  EXPECT_EQ(Check(args).status, 0);

  // A log that is gone is read from its start when it is back.
  std::filesystem::remove(log);
  RunResult gone = Check(args);
  EXPECT_EQ(gone.status, 3) << gone.out;
  EXPECT_TRUE(Has(gone, "File does not exist; it will be read from its start")) << gone.out;
  WriteFile("app.log", "error back\n");
  RunResult back = Check(args);
  EXPECT_EQ(back.status, 2) << back.out;
  EXPECT_TRUE(Has(back, "1 new matching line in " + log + ", the first: error back |")) << back.out;

  // An unfinished last line waits until it is complete.
  Append("app.log", "error half");
  EXPECT_EQ(Check(args).status, 0);
  Append("app.log", " done\n");
  RunResult done = Check(args);
  EXPECT_TRUE(Has(done, "the first: error half done |")) << done.out;

  // Truncated to nothing, then written: the new lines are read from the start.
  WriteFile("app.log", "");
  EXPECT_EQ(Check(args).status, 0);
  Append("app.log", "error after truncation\n");
  RunResult after = Check(args);
  EXPECT_EQ(after.status, 2) << after.out;
  EXPECT_TRUE(Has(after, "the first: error after truncation |")) << after.out;
  EXPECT_EQ(Check(args).status, 0);
}

TEST_F(CheckE2eTest, LogWithASecondSearchAndInReadAllMode) {
  StartAgent();
  std::string log = WriteFile("app.log", "start\n");
  std::string two = "log " + log + " --search alarm --expr2 '\"normal\" and not \"quiet\"'";
  std::string all = "log " + log + " --search alarm --read-all";
  EXPECT_EQ(Check(two).status, 0);
  EXPECT_EQ(Check(all).status, 0);
  Append("app.log", "normal 1\nnormal quiet\nalarm 1\nnormal 2\nalarm 2\n");
  RunResult r = Check(two);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(Has(r, "4 new matching lines (2 of the first search, 2 of the second) in " + log +
                         ", the first: normal 1 (second search) | matches=2;;0;0 matches2=2;0;;0"))
      << r.out;
  RunResult last = Check(all);
  EXPECT_EQ(last.status, 2) << last.out;
  EXPECT_TRUE(Has(last, "1 new matching line in " + log + ", the last: alarm 2 |")) << last.out;
  Append("app.log", "normal 3\n");
  RunResult warn = Check(two);
  EXPECT_EQ(warn.status, 1) << warn.out;
  EXPECT_EQ(Check(all).status, 0);
}

}  // namespace
