// The command line through the real executable: the usage text, the port checks, the order of
// the options and the cut of an overlong configuration path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "config/status.h"
#include "project_version.h"
#include "support/temp_dir.h"

namespace {

const char kUsage[] =
    " Usage: jev [-d|-i] [-v|-vd] [-p <port>] <cfg_file>\n"
    "  -d        - daemon mode (default)\n"
    "  -i        - interactive mode\n"
    "  -v        - verbose mode\n"
    "  -vd       - verbose debugging mode\n"
    "  -p <port> - overrides TCP port number specified in cfg_file\n"
    "  cfg_file  - obligatory parameter, path to configuration file\n\n"
    " Examples:\n"
    "  jev -i -v -p 1055 /etc/jev/jev.cfg\n"
    "  jev -d ~/jev/jev.cfg\n\n";

const char kMissed[] =
    "Command line checking .. Error\nInvalid or missed command line parameter\n\n";
const char kBadPort[] = "Command line checking .. Error\nInvalid port number\n\n";

std::string NotFound(const std::string& path) {
  return "Command line checking .. Ok\nSettings checking .. Error\nCannot open configuration "
         "file '" +
         path + "'\nPlease check '" + path + "' file\n\n";
}

TEST(CommandLine, BannerComesFirst) {
  std::string out;
  EXPECT_EQ(RunAgent({}, out), 1);
  const std::string separator(61, '-');
  ASSERT_EQ(out.rfind(separator + "\n Application:  jev monitoring agent\n", 0), 0u) << out;
  EXPECT_NE(out.find(" Version:      1.28 for Linux (Red Hat, Mandrake, SuSE)\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n" + separator + "\nCommand line checking .. "), std::string::npos);
}

TEST(CommandLine, ErrorsPrintTheUsageAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case kCases[] = {
      {{}, kMissed},
      {{"-i"}, kMissed},
      {{"-i", "-v", "-vd"}, kMissed},
      {{"-p"}, kMissed},
      {{"-d", "-p"}, kMissed},
      {{"-p", "1055"}, kMissed},
      {{"-p", "0", "x.cfg"}, kBadPort},
      {{"-p", "65536", "x.cfg"}, kBadPort},
      {{"-p", "abc", "x.cfg"}, kBadPort},
      {{"-p", "-5", "x.cfg"}, kBadPort},
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string out;
    EXPECT_EQ(RunAgent(c.args, out), 1);
    std::size_t at = out.find("Command line checking .. ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), c.message + kUsage);
  }
}

TEST(CommandLine, TheLastArgumentIsTheConfigurationPath) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const std::string longPath = "/nonexistent/" + std::string(600 - 13, 'a');
  const Case kCases[] = {
      {{"-p", "65535", "/nonexistent/a.cfg"}, "/nonexistent/a.cfg"},
      {{"-i", "-v", "-vd", "-p", "1", "/nonexistent/b.cfg"}, "/nonexistent/b.cfg"},
      {{"-d", "-v", "/nonexistent/c.cfg", "extra"}, "/nonexistent/c.cfg"},
      // -v -i is out of order: -v is taken, then -i is the path.
      {{"-v", "-i", "/nonexistent/d.cfg"}, "-i"},
      // -iv is no option, so it is the path.
      {{"-iv", "/nonexistent/e.cfg"}, "-iv"},
      {{longPath}, longPath.substr(0, 511)},
      // The information words only count as the sole argument.
      {{"--version", "/nonexistent/f.cfg"}, "--version"},
      {{"-i", "--help"}, "--help"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back().substr(0, 40));
    std::string out;
    EXPECT_EQ(RunAgent(c.args, out), 1);
    std::size_t at = out.find("Command line checking .. ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), NotFound(c.path));
  }
}

// jev -t loads the file as a start would and says whether the agent would start; nothing else
// of the start happens (no banner, no port).
TEST(CommandLine, CheckConfigTellsWhetherTheAgentWouldStart) {
  char dir[] = "/tmp/jevcfgcheck-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/good.cfg";
  const std::string bad = std::string(dir) + "/bad.cfg";
  {
    std::ofstream(good) << "password=p\njevpath=" << AgentBinary() << "\nport=1\nprot=2\n";
    std::ofstream(bad) << "jevpath=" << AgentBinary() << "\nport=1\n";
  }
  ::chmod(good.c_str(), 0600);
  for (const char* word : {"-t", "--check-config"}) {
    std::string out;
    EXPECT_EQ(RunAgent({word, good}, out), 0) << out;
    EXPECT_NE(out.find(good + ":4: unknown key 'prot' (did you mean 'port'?)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Application:"), std::string::npos);
    EXPECT_EQ(RunAgent({word, bad}, out), 1) << out;
    EXPECT_NE(out.find("Password is not specified!"), std::string::npos) << out;
  }
  std::filesystem::remove_all(dir);
}

// --version and --help print and exit 0 without the banner or a configuration file.
TEST(CommandLine, VersionAndHelpAsTheSoleArgument) {
  const std::string version =
      std::string("jev ") + kProjectVersion + " (agent version " + AgentStatus.AgentVersion + ")\n";
  for (const char* word : {"--version", "-V"}) {
    std::string out;
    EXPECT_EQ(RunAgent({word}, out), 0) << word;
    EXPECT_EQ(out, version) << word;
  }
  for (const char* word : {"--help", "-h"}) {
    std::string out;
    EXPECT_EQ(RunAgent({word}, out), 0) << word;
    EXPECT_EQ(out.rfind(" Usage: jev [-d|-i]", 0), 0u) << out;
    EXPECT_NE(out.find("jev --version | -V"), std::string::npos) << out;
    EXPECT_EQ(out.find("Cannot open"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// The digest for the scripts list is that of the text the agent will run: CR LF counts as LF.
TEST(CommandLine, ScriptDigestIsThatOfTheTextTheAgentRuns) {
  const std::string path = testing::TempDir() + "/digest-" + std::to_string(::getpid()) + ".sh";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("echo scriptres:ok\r\n", f);
  std::fclose(f);
  std::string out;
  EXPECT_EQ(RunAgent({"--script-digest", path.c_str()}, out), 0);
  // sha256sum of "echo scriptres:ok\n"
  EXPECT_EQ(out,
            "017978a4a051d48afb79c36b65b8fd52c9063a084799ff7bb35a3bd37d65362b  " + path + "\n");
  std::remove(path.c_str());
  EXPECT_EQ(RunAgent({"--script-digest", path.c_str()}, out), 1);
  EXPECT_EQ(out, "jev: cannot read " + path + ": No such file or directory\n");
}

}  // namespace
