#include "jevq/watch.h"

#include "jevq/state.h"

namespace {

struct StateFile {
  std::string dir;
  std::string name;
  UniqueFd lock;
};

// Finds, creates and locks the state file of identity. 1, or 0 with err.
int OpenState(const CheckOptions& opt, const std::string& kind, const std::string& identity,
              long long deadlineMs, StateFile& state, std::string& err) {
  if (!ResolveStateDirectory(opt.stateDir, state.dir, err)) return 0;
  state.name = StateFileName(kind, identity);
  return LockState(state.dir, state.name, deadlineMs, state.lock, err);
}

}  // namespace

PluginResult CrcCheck(const CheckOptions& opt, const CheckExchange& exchange,
                      long long deadlineMs) {
  StateFile state;
  std::string err;
  std::string identity = "crc\n" + opt.host + "\n" + std::to_string(opt.port) + "\n" + opt.args[0];
  if (opt.changed && !OpenState(opt, "crc", identity, deadlineMs, state, err)) return Unknown(err);

  CheckRequest req = BuildRequest(opt);
  Lines l;
  PluginResult failure;
  if (!ExchangeLines(opt, exchange, req, deadlineMs, l, failure)) return failure;
  long long crc = 0;
  if (l.empty() || !ToInteger(l[0], crc)) return Malformed(req.command);

  PluginResult r;
  r.state = PluginState::kOk;
  r.text = opt.args[0] + ": CRC " + CrcText(crc);
  r.metrics = {MakeMetric("crc", static_cast<double>(crc), "", "0", "4294967295")};
  PluginState finding = opt.warnOnly ? PluginState::kWarning : PluginState::kCritical;
  if (opt.expectSet) {
    long long want = 0;
    ParseCrc(opt.expect, want);
    if (want != crc) {
      r.state = finding;
      r.text += ", expected " + CrcText(want);
    }
  }
  if (!opt.changed) return r;

  StateValues values;
  if (LoadState(state.dir, state.name, values, err) < 0) return Unknown(err);
  long long previous = 0;
  bool known = values.count("crc") && ToInteger(values["crc"], previous);
  if (known && previous != crc) {
    r.state = finding;
    r.text += ", changed from " + CrcText(previous);
  } else if (!known) {
    r.text += ", recorded for the next runs";
  }
  values = {{"kind", "crc"},
            {"host", opt.host},
            {"port", std::to_string(opt.port)},
            {"path", opt.args[0]},
            {"crc", std::to_string(crc)}};
  if (!SaveState(state.dir, state.name, values, err)) return Unknown(err);
  return r;
}

namespace {

// The bookmark of the agent's text log tests.
struct Bookmark {
  long long position = 0;
  long long lastSize = 0;
  long long lastAge = 0;
};

std::string LogIdentity(const CheckOptions& opt) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a text literal added to a
  // temporary string in an optimised build.
  std::string id = "log\n";
  id += opt.host + "\n" + std::to_string(opt.port) + "\n" + opt.args[0] + "\n";
  id += Flag(opt.expr) + opt.search + "\n";
  id += Flag(opt.caseSensitive) + Flag(opt.wholeWord) + Flag(opt.readAll);
  if (opt.useSecond) {
    id += "\n";
    id += Flag(opt.expr2) + opt.search2;
  }
  return id;
}

CheckRequest LogRequest(const CheckOptions& opt, const Bookmark& b) {
  std::string pos = std::to_string(b.position);
  std::string size = std::to_string(b.lastSize);
  std::string age = std::to_string(b.lastAge);
  std::string cs = Flag(opt.caseSensitive);
  std::string ww = Flag(opt.wholeWord);
  if (!opt.useSecond) {
    return {"TEST-TextLog",
            {opt.args[0], Encoded(opt.search), pos, size, age, Flag(opt.expr), Flag(opt.readAll),
             cs, ww}};
  }
  return {"TEST-TextLog2",
          {opt.args[0], pos, size, age, Flag(opt.readAll), Encoded(opt.search), Flag(opt.expr), cs,
           ww, "1", Encoded(opt.search2), Flag(opt.expr2), cs, ww}};
}

// The first line of the log, which tells a file that was replaced from one that grew: the
// agent's bookmark holds only an offset, a size and a time, so a new file that grew past the
// old offset would otherwise be read from there. The expression matches every line, and a
// bookmark that no file has makes the agent read from the first byte. head is empty while the
// file holds no complete line. 1, or 0 with failure (missing set when the agent found no such
// file).
int ReadHeadLine(const CheckOptions& opt, const CheckExchange& exchange, long long deadlineMs,
                 std::string& head, bool& missing, PluginResult& failure) {
  CheckRequest req = {"TEST-TextLog",
                      {opt.args[0], "\"j\" or not \"j\"", "0", "-1", "0", "1", "0", "0", "0"}};
  Lines l;
  std::string code;
  missing = false;
  if (!ExchangeLines(opt, exchange, req, deadlineMs, l, failure, &code)) {
    missing = code == "301" && !l.empty() && l[0] == "File does not exist";
    return 0;
  }
  long long result = 0;
  if (l.size() < 2 || !ToInteger(l[0], result)) {
    failure = Malformed(req.command);
    return 0;
  }
  head = result > 0 ? Decoded(l[1]) : "";
  return 1;
}

// What the state file of a log check holds: the bookmark, the file's first line and, for
// whoever looks at the file, what is watched.
StateValues LogStateValues(const CheckOptions& opt, const Bookmark& b, const std::string& head) {
  StateValues values = {{"kind", "log"},
                        {"host", opt.host},
                        {"port", std::to_string(opt.port)},
                        {"path", opt.args[0]},
                        {"search", (opt.expr ? "expression " : "text ") + opt.search},
                        {"position", std::to_string(b.position)},
                        {"lastSize", std::to_string(b.lastSize)},
                        {"lastAge", std::to_string(b.lastAge)},
                        {"head", head}};
  if (opt.useSecond) values["search2"] = (opt.expr2 ? "expression " : "text ") + opt.search2;
  return values;
}

}  // namespace

PluginResult LogCheck(const CheckOptions& opt, const CheckExchange& exchange,
                      long long deadlineMs) {
  StateFile state;
  std::string err;
  if (!OpenState(opt, "log", LogIdentity(opt), deadlineMs, state, err)) return Unknown(err);
  StateValues values;
  int loaded = LoadState(state.dir, state.name, values, err);
  if (loaded < 0) return Unknown(err);
  Bookmark b;
  if (loaded > 0 &&
      !(ToInteger(values["position"], b.position) && ToInteger(values["lastSize"], b.lastSize) &&
        ToInteger(values["lastAge"], b.lastAge))) {
    return Unknown("the state file " + state.dir + "/" + state.name +
                   " is damaged; remove it to start afresh");
  }
  bool first = loaded == 0;
  if (!first && b.lastSize == 0) {
    // The agent takes a bookmark without a size for a first check and would skip everything
    // present; after a truncation to nothing, or a file that was empty at the first run, the
    // lines written since must be read from the start. A size that no file has forces that.
    b.lastSize = -1;
    if (b.position < 0) b.position = 0;
  }

  PluginResult failure;
  std::string head;
  bool missing = false;
  if (!ReadHeadLine(opt, exchange, deadlineMs, head, missing, failure)) {
    if (!missing) return failure;
    // A log that does not exist yet, or is gone in a rotation, holds only new lines when it
    // appears: the next run reads it from its start.
    if (!SaveState(state.dir, state.name, LogStateValues(opt, Bookmark{0, -1, 0}, ""), err)) {
      return Unknown(err);
    }
    failure.text += "; it will be read from its start once it exists";
    return failure;
  }
  bool replaced = !first && !head.empty() && !values["head"].empty() && head != values["head"];
  if (replaced) b = Bookmark{0, -1, 0};

  long long matches1 = 0, matches2 = 0, fileSize = 0;
  std::string firstLine;
  int firstKind = 1;
  std::string stopped;
  for (int requests = 0;; ++requests) {
    CheckRequest req = LogRequest(opt, b);
    Lines l;
    ExchangeLines(opt, exchange, req, deadlineMs, l, failure);
    Bookmark next;
    long long result = 0, size = 0;
    if (failure.text.empty() &&
        (l.size() < (opt.useSecond ? 8u : 7u) || !ToInteger(l[0], result) ||
         !ToInteger(l[3], next.position) || !ToInteger(l[4], next.lastSize) ||
         !ToInteger(l[5], next.lastAge) || !ToInteger(l[6], size))) {
      failure = Malformed(req.command);
    }
    if (!failure.text.empty()) {
      // Only a run that follows the more flag gets here after a reply; the matches counted so
      // far stand, and the saved bookmark lets the next run read on after them.
      if (requests == 0) return failure;
      stopped = failure.text;
      break;
    }
    b = next;
    fileSize = size;
    if (result > 0) {
      int kind = opt.useSecond && Trimmed(l[7]) != "1" ? 2 : 1;
      (kind == 1 ? matches1 : matches2)++;
      if (matches1 + matches2 == 1) {
        firstLine = Decoded(l[1]);
        firstKind = kind;
      }
    }
    if (opt.readAll || Trimmed(l[2]) != "1") break;
  }

  values = LogStateValues(opt, b, head);
  if (!SaveState(state.dir, state.name, values, err)) {
    return Unknown("the bookmark cannot be saved, so the lines are left for the next run: " + err);
  }

  PluginResult r;
  r.state = PluginState::kOk;
  long long total = matches1 + matches2;
  const std::string& path = opt.args[0];
  if (first) {
    r.text = "watching " + path + " from byte " + std::to_string(fileSize) +
             " on; the next runs report new matching lines";
  } else if (total == 0) {
    r.text = "no new matching line in " + path;
  } else {
    r.text = std::to_string(total) + (total == 1 ? " new matching line" : " new matching lines");
    if (opt.useSecond) {
      r.text += " (" + std::to_string(matches1) + " of the first search, " +
                std::to_string(matches2) + " of the second)";
    }
    r.text += " in " + path + (opt.readAll ? ", the last: " : ", the first: ") + firstLine;
    if (opt.useSecond) r.text += firstKind == 1 ? " (first search)" : " (second search)";
  }
  if (replaced) r.text += " (the file was replaced; read from its start)";
  if (!stopped.empty()) r.text += "; stopped early, the next run reads on: " + stopped;
  Metric m1 = MakeMetric("matches", static_cast<double>(opt.useSecond ? matches1 : total), "", "0");
  (opt.warnOnly ? m1.warn : m1.crit) = FixedRange("0");
  r.metrics = {m1};
  if (opt.useSecond) {
    Metric m2 = MakeMetric("matches2", static_cast<double>(matches2), "", "0");
    m2.warn = FixedRange("0");
    r.metrics.push_back(m2);
  }
  return r;
}
