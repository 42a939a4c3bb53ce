// TEST-TextLog and TEST-TextLog2 through the running agent: the bookmark sequences a monitoring
// server goes through, and the refusals.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent_process.h"

namespace {

using Lines = std::vector<std::string>;

struct Bookmark {
  long long position = 0, lastSize = 0, lastAge = 0;
};

// A successful reply, its values read back.
struct LogReply {
  long long result = 0;
  std::string line;
  int more = 0;
  Bookmark mark;
  long long fileSize = 0;
  int kind = -1;  // TEST-TextLog2 only
};

class TextLogTest : public AgentTest {
 protected:
  void Append(const std::string& text) {
    std::ofstream out(PathOf("app.log"), std::ios::binary | std::ios::app);
    out << text;
  }
  long long Size() {
    struct stat st;
    return ::stat(PathOf("app.log").c_str(), &st) == 0 ? st.st_size : -1;
  }
  long long Age() {
    struct stat st;
    return ::stat(PathOf("app.log").c_str(), &st) == 0 ? st.st_mtime : -1;
  }

  static Lines Mark(const Bookmark& m) {
    return {std::to_string(m.position), std::to_string(m.lastSize), std::to_string(m.lastAge)};
  }

  // TEST-TextLog on app.log; fails the test unless the reply is a "200" of 8 lines.
  LogReply TextLog(const std::string& text, const Bookmark& m, int readAll, int expression = 0) {
    Lines params = {PathOf("app.log"), text};
    for (const std::string& v : Mark(m)) params.push_back(v);
    for (int flag : {expression, readAll, 1, 0}) params.push_back(std::to_string(flag));
    return Parse(Ask("TEST-TextLog", params), false);
  }

  LogReply TextLog2(const std::string& text1, const std::string& text2, const Bookmark& m,
                    int readAll) {
    Lines params = {PathOf("app.log")};
    for (const std::string& v : Mark(m)) params.push_back(v);
    params.push_back(std::to_string(readAll));
    for (const std::string& v : {text1, std::string("0"), std::string("1"), std::string("0")}) {
      params.push_back(v);
    }
    params.push_back("1");
    for (const std::string& v : {text2, std::string("0"), std::string("1"), std::string("0")}) {
      params.push_back(v);
    }
    return Parse(Ask("TEST-TextLog2", params), true);
  }

  static LogReply Parse(const Lines& lines, bool withKind) {
    LogReply r;
    EXPECT_EQ(lines.size(), withKind ? 9u : 8u);
    if (lines.size() < 8) {
      ADD_FAILURE() << (lines.empty() ? "no reply" : lines[0] + " " + lines.back());
      return r;
    }
    EXPECT_EQ(lines[0], "200");
    r.result = std::stoll(lines[1]);
    r.line = lines[2];
    r.more = std::stoi(lines[3]);
    r.mark = {std::stoll(lines[4]), std::stoll(lines[5]), std::stoll(lines[6])};
    r.fileSize = std::stoll(lines[7]);
    if (withKind && lines.size() > 8) r.kind = std::stoi(lines[8]);
    return r;
  }
};

TEST_F(TextLogTest, RefusalsAndErrors) {
  StartAgent("textlog=0\n");
  EXPECT_EQ(Ask("TEST-TextLog", {PathOf("app.log")}), Lines({"600", "test is not allowed"}));
  EXPECT_EQ(Ask("TEST-TextLog2", {PathOf("app.log")}), Lines({"600", "test is not allowed"}));
  StopAgent();

  StartAgent();
  Append("line\n");
  for (const char* command : {"TEST-TextLog", "TEST-TextLog2"}) {
    SCOPED_TRACE(command);
    bool two = std::string(command) == "TEST-TextLog2";
    EXPECT_EQ(Ask(command, {PathOf("none*.log"), "x"}), Lines({"301", "File does not exist"}));
    EXPECT_EQ(Ask(command, {Dir(), "x"}), Lines({"301", "File does not exist"}));
    Lines bad = {PathOf("app.log")};
    if (!two) bad.push_back("x");
    for (const char* v : {"1", "abc", "0"}) bad.push_back(v);
    EXPECT_EQ(Ask(command, bad), Lines({"501", "Wrong parameter"}));
    Lines negative = {PathOf("app.log")};
    if (!two) negative.push_back("x");
    for (const char* v : {"-4", "1", "1"}) negative.push_back(v);
    EXPECT_EQ(Ask(command, negative), Lines({"301", "fseek error"}));
  }
}

TEST_F(TextLogTest, BookmarkSequenceInFirstMatchMode) {
  StartAgent();
  Append(std::string(999, '#') + "\n");
  // On the wire the 64-bit values are right-aligned in at least six characters.
  EXPECT_EQ(Ask("TEST-TextLog", {PathOf("app.log"), "error", "0", "0", "0", "0", "0", "1", "0"}),
            Lines({"200", "     0", "", "0", "   999", "  1000", std::to_string(Age()), "  1000"}));
  LogReply first = TextLog("error", {}, 0);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.line, "");
  EXPECT_EQ(first.more, 0);
  EXPECT_EQ(first.mark.position, 999);
  EXPECT_EQ(first.mark.lastSize, 1000);
  EXPECT_EQ(first.mark.lastAge, Age());
  EXPECT_EQ(first.fileSize, 1000);

  LogReply unchanged = TextLog("error", first.mark, 0);
  EXPECT_EQ(unchanged.result, 0);
  EXPECT_EQ(unchanged.mark.position, 999);
  EXPECT_EQ(unchanged.mark.lastSize, 1000);

  Append("ok\nerror 1\nerror 2\n");
  LogReply one = TextLog("error", first.mark, 0);
  // Reading for "error 1" began after the LF of "ok" (1003); "error" is at its position 1.
  EXPECT_EQ(one.result, 1004);
  EXPECT_EQ(one.line, "error 1");
  EXPECT_EQ(one.more, 1);
  EXPECT_EQ(one.mark.position, 1011);
  EXPECT_EQ(one.mark.lastSize, 1000);
  EXPECT_EQ(one.mark.lastAge, first.mark.lastAge);
  EXPECT_EQ(one.fileSize, 1019);

  LogReply two = TextLog("error", one.mark, 0);
  EXPECT_EQ(two.result, 1012);
  EXPECT_EQ(two.line, "error 2");
  EXPECT_EQ(two.more, 0);
  EXPECT_EQ(two.mark.position, 1019);
  EXPECT_EQ(two.mark.lastSize, 1019);
  EXPECT_EQ(two.mark.lastAge, Age());

  LogReply none = TextLog("error", two.mark, 0);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.mark.position, 1019);
}

TEST_F(TextLogTest, BookmarkSequenceInReadAllMode) {
  StartAgent();
  Append("start\n");
  LogReply first = TextLog("'error' and not 'ok'", {}, 1, 1);
  EXPECT_EQ(first.mark.position, 5);
  Append("ok\nerror 1\nerror 2\n");
  LogReply all = TextLog("'error' and not 'ok'", first.mark, 1, 1);
  EXPECT_EQ(all.result, 18);  // an expression reports the line's read offset plus 1
  EXPECT_EQ(all.line, "error 2");
  EXPECT_EQ(all.more, 0);
  EXPECT_EQ(all.mark.position, 25);
  EXPECT_EQ(all.mark.lastSize, 25);
  EXPECT_EQ(all.mark.lastAge, Age());
  EXPECT_EQ(all.fileSize, 25);

  // The log is rotated: a shorter file is read again from its first byte.
  std::ofstream(PathOf("app.log"), std::ios::binary | std::ios::trunc) << "error 3\n";
  LogReply rotated = TextLog("error", all.mark, 1);
  EXPECT_EQ(rotated.result, 1);
  EXPECT_EQ(rotated.line, "error 3");
  EXPECT_EQ(rotated.mark.position, 8);

  // An unfinished line waits until it is complete, and is then read whole.
  Append("error half");
  LogReply half = TextLog("error", rotated.mark, 1);
  EXPECT_EQ(half.result, 0);
  EXPECT_EQ(half.mark.position, 8);
  EXPECT_EQ(half.mark.lastSize, 18);
  Append(" done\r\n");
  LogReply done = TextLog("error", half.mark, 1);
  EXPECT_EQ(done.result, 9);
  EXPECT_EQ(done.line, "error half done");
  EXPECT_EQ(done.mark.position, 24);
}

// A search text loses the blanks at its ends, but not the bytes of a UTF-8 letter there: cut
// to "chec" or "caf", the texts below would report the lines before their own.
TEST_F(TextLogTest, SearchTextsKeepTheLettersAtTheirEnds) {
  StartAgent();
  Append("start\n");
  const Bookmark start = TextLog("x", {}, 1).mark;
  Append(
      "checksum ok\ncafeteria\n\xc3\xa9"
      "chec du test\ncaf\xc3\xa9 ferm\xc3\xa9\n");
  struct Case {
    const char* text;
    const char* line;
  };
  const Case kCases[] = {
      {"\xc3\xa9"
       "chec",
       "\xc3\xa9"
       "chec du test"},
      {"  \xc3\xa9"
       "chec\t",
       "\xc3\xa9"
       "chec du test"},
      {"caf\xc3\xa9", "caf\xc3\xa9 ferm\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextLog(c.text, start, 0).line, c.line);
    EXPECT_EQ(TextLog2("none", c.text, start, 0).line, c.line);
  }
}

TEST_F(TextLogTest, TextLog2ReportsWhichFilterMatched) {
  StartAgent();
  Append("start\n");
  LogReply first = TextLog2("alarm", "normal", {}, 1);
  EXPECT_EQ(first.kind, 0);
  Append("all normal\n");
  LogReply normal = TextLog2("alarm", "normal", first.mark, 1);
  EXPECT_EQ(normal.line, "all normal");
  EXPECT_EQ(normal.result, 10);
  EXPECT_EQ(normal.kind, 0);
  Append("alarm, not normal\n");
  LogReply alarm = TextLog2("alarm", "normal", normal.mark, 1);
  EXPECT_EQ(alarm.line, "alarm, not normal");
  EXPECT_EQ(alarm.kind, 1);
  Append("quiet\nnormal again\nalarm again\n");
  // First-match mode: the first of them, with more to come; then the second.
  LogReply next = TextLog2("alarm", "normal", alarm.mark, 0);
  EXPECT_EQ(next.line, "normal again");
  EXPECT_EQ(next.kind, 0);
  EXPECT_EQ(next.more, 1);
  LogReply last = TextLog2("alarm", "normal", next.mark, 0);
  EXPECT_EQ(last.line, "alarm again");
  EXPECT_EQ(last.kind, 1);
  EXPECT_EQ(last.more, 0);
  Append("quiet\n");
  LogReply quiet = TextLog2("alarm", "normal", last.mark, 0);
  EXPECT_EQ(quiet.result, 0);
  EXPECT_EQ(quiet.kind, 0);
}

}  // namespace
