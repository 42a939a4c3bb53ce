#include "modules.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

class ModulesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    pw = WriteFile("pw", "first secret\nnot this line\n");
    other = WriteFile("other", "group secret\n");
  }
  int Parse(const std::string& text, std::vector<Module>& modules, std::string& err) {
    // Each placeholder is replaced once: a temporary path may hold "PW" itself.
    std::string all = ReplaceEvery(ReplaceEvery(text, "PW", pw), "OTHER", other);
    return ParseModules(all, "exporter.yml", modules, err);
  }
  std::string pw, other;
};

TEST_F(ModulesTest, BrokenFilesGiveAnErrorNamingTheCause) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // part of the error
  };
  const Case kCases[] = {
      {"syntax", "modules:\n  web: [unclosed\n", "exporter.yml: line "},
      {"not a map", "- a\n", "a map with the key 'modules'"},
      {"empty", "", "the file is empty"},
      {"top key", "module:\n  web: {}\n", "unknown key 'module'"},
      {"module not a map", "modules:\n  web: 3\n", "module 'web': a module is a map"},
      {"module name", "modules:\n  'a/b':\n    info: true\n", "a module name is made of"},
      {"module setting", "modules:\n  web:\n    timeot: 5s\n", "unknown setting 'timeot'"},
      {"timeout", "modules:\n  web:\n    timeout: fast\n    info: true\n", "invalid timeout"},
      {"unknown check", "modules:\n  web:\n    password_file: PW\n    checks:\n      - filez: /x\n",
       "check 1: no test"},
      {"two tests", "modules:\n  web:\n    checks:\n      - file: /a\n        disk: /\n",
       "names 'file' and 'disk'"},
      {"unknown option", "modules:\n  web:\n    checks:\n      - file: /a\n        colour: red\n",
       "check 'file:/a': unknown option '--colour'"},
      {"option of another test",
       "modules:\n  web:\n    checks:\n      - file: /a\n        mask: '*.log'\n",
       "does not apply to the file test"},
      {"log without search", "modules:\n  web:\n    checks:\n      - log: /var/log/a\n",
       "needs --search"},
      {"bad number", "modules:\n  web:\n    checks:\n      - count: /a\n        older: soon\n",
       "invalid value 'soon' for --older"},
      {"service without port", "modules:\n  web:\n    checks:\n      - tcp: localhost\n",
       "tcp: no port"},
      {"per-probe setting",
       "modules:\n  web:\n    checks:\n      - log: /a\n        search: x\n        state_dir: /t\n",
       "'state_dir' is not a setting of one check"},
      {"same name twice", "modules:\n  web:\n    checks:\n      - file: /a\n      - file: /a\n",
       "two checks are named 'file:/a'"},
      {"nothing to do", "modules:\n  web:\n    password_file: PW\n", "it would measure nothing"},
      {"missing password file", "modules:\n  web:\n    info: true\n    password_file: /no/such\n",
       "cannot read password file '/no/such'"},
      {"group without file",
       "modules:\n  web:\n    info: true\n    password_files:\n      - targets: ['db*']\n",
       "holds 'targets' and 'file'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Module> modules;
    std::string err;
    EXPECT_EQ(Parse(c.text, modules, err), 0);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_TRUE(modules.empty());
  }
  WriteFile("empty", "\n");
  std::vector<Module> modules;
  std::string err;
  EXPECT_EQ(ParseModules("modules:\n  web:\n    info: true\n    password_file: " + PathOf("empty"),
                         "f", modules, err),
            0);
  EXPECT_NE(err.find("is empty"), std::string::npos) << err;
}

TEST_F(ModulesTest, ChecksTakeJevqCheckSettings) {
  std::vector<Module> modules;
  std::string err;
  ASSERT_EQ(Parse("modules:\n"
                  "  web:\n"
                  "    timeout: 1.5s\n"
                  "    password_file: PW\n"
                  "    checks:\n"
                  "      - name: spool\n"
                  "        count: /var/spool\n"
                  "        mask: '*.msg'\n"
                  "        recursive: true\n"
                  "        older: 30\n"
                  "      - log: /var/log/app.log\n"
                  "        search: 'true'\n"
                  "        case: false\n"
                  "        read_all: true\n"
                  "      - tcp: 127.0.0.1:25\n"
                  "        expect: '220'\n"
                  "      - crc: /etc/passwd\n"
                  "      - cpu:\n",
                  modules, err),
            1)
      << err;
  ASSERT_EQ(modules.size(), 2u);  // the built-in info module is added
  const Module& m = modules[0];
  EXPECT_EQ(m.timeoutMs, 1500);
  EXPECT_EQ(ToStd(m.password), "first secret");
  ASSERT_EQ(m.checks.size(), 5u);
  const CheckOptions& count = m.checks[0].options;
  EXPECT_EQ(m.checks[0].name, "spool");
  EXPECT_EQ(count.test, "count");
  EXPECT_EQ(count.args, std::vector<std::string>{"/var/spool"});
  EXPECT_EQ(count.mask, "*.msg");
  EXPECT_TRUE(count.recursive);
  EXPECT_EQ(count.countMode, 1);
  EXPECT_EQ(count.limit, 30);
  // A quoted true is a text, an unquoted false leaves the switch off.
  const CheckOptions& log = m.checks[1].options;
  EXPECT_EQ(log.search, "true");
  EXPECT_FALSE(log.caseSensitive);
  EXPECT_TRUE(log.readAll);
  EXPECT_EQ(m.checks[2].options.args, (std::vector<std::string>{"127.0.0.1", "25"}));
  EXPECT_EQ(m.checks[2].options.expect, "220");
  // A CRC without an expected value is compared with the previous scrape's.
  EXPECT_TRUE(m.checks[3].options.changed);
  EXPECT_EQ(m.checks[4].name, "cpu");
  EXPECT_TRUE(modules[1].builtIn);
}

TEST_F(ModulesTest, PasswordOfTheFirstMatchingGroupThenTheModuleThenTheFallback) {
  std::vector<Module> modules;
  std::string err;
  ASSERT_EQ(Parse("modules:\n"
                  "  info:\n"
                  "    info: true\n"
                  "    password_file: PW\n"
                  "    password_files:\n"
                  "      - targets: ['db*', '10.0.0.*:2000']\n"
                  "        file: OTHER\n"
                  "  plain:\n"
                  "    info: true\n",
                  modules, err),
            1)
      << err;
  ASSERT_EQ(modules.size(), 2u);  // the file's info module replaces the built-in one
  String fallback("fallback");
  const Module& m = *FindModule(modules, "info");
  EXPECT_EQ(ToStd(*PasswordFor(m, "db7", 1055, &fallback)), "group secret");
  EXPECT_EQ(ToStd(*PasswordFor(m, "10.0.0.3", 2000, &fallback)), "group secret");
  EXPECT_EQ(ToStd(*PasswordFor(m, "10.0.0.3", 1055, &fallback)), "first secret");
  const Module& plain = *FindModule(modules, "plain");
  EXPECT_EQ(PasswordFor(plain, "web", 1055, &fallback), &fallback);
  EXPECT_EQ(PasswordFor(plain, "web", 1055, nullptr), nullptr);
  EXPECT_EQ(FindModule(modules, "none"), nullptr);
}

}  // namespace
