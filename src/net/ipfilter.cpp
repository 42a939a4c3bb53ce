#include "net/ipfilter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "net/address.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == ',' || c == '-'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first position at or after start holding ',' or '-', or length + 1.
int NextSeparator(const String& list, int start) {
  int pos = start;
  while (pos <= list.Length() && !IsSeparator(list[pos])) ++pos;
  return pos;
}

// Converts list positions [start, end) to an address in host byte order; 0 when invalid, with
// the text of the address in text.
bool ConvertAddress(const String& list, int start, int end, unsigned int& addr, String& text) {
  text = list.Copy(start, end - start);
  text.SetZero();
  in_addr_t a = inet_addr(text.Data() != nullptr ? text.Data() : "");
  if (a == INADDR_NONE) return false;
  addr = ntohl(a);
  return true;
}

String InvalidAddressText(const String& text) {
  return String("Invalid IP address (") + text + ") specified";
}

// An item or entry of the forms that hold ':' or '/': every address from low to high of one
// family, both included.
struct AddressSpan {
  IpAddress low;
  IpAddress high;

  bool Holds(const IpAddress& peer) const {
    if (peer.Family() != low.Family()) return false;
    const int n = peer.Size();
    return std::memcmp(peer.Bytes(), low.Bytes(), n) >= 0 &&
           std::memcmp(peer.Bytes(), high.Bytes(), n) <= 0;
  }
};

bool IsWideForm(const char* text, size_t len) {
  return std::memchr(text, ':', len) != nullptr || std::memchr(text, '/', len) != nullptr;
}

IpAddress FromBytes(int family, const unsigned char* bytes) {
  if (family == AF_INET) {
    unsigned int v4 = 0;
    std::memcpy(&v4, bytes, 4);
    return IpAddress::V4(v4);
  }
  in6_addr v6{};
  std::memcpy(v6.s6_addr, bytes, 16);
  return IpAddress::V6(v6);
}

// "address/prefix" with a strict address of either family; the host bits may be set. An IPv6
// prefix inside ::ffff:0:0/96 is the IPv4 prefix it maps, as the peers there are IPv4 peers.
bool ParsePrefix(const std::string& text, AddressSpan& span) {
  const size_t slash = text.rfind('/');
  const std::string addr = text.substr(0, slash);
  const std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int prefix = 0;
  for (char c : bits) {
    if (!IsDigit(c)) return false;
    prefix = prefix * 10 + (c - '0');
  }
  unsigned char bytes[16] = {};
  int family = AF_INET;
  int size = 4;
  if (inet_pton(AF_INET, addr.c_str(), bytes) != 1) {
    if (inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return false;
    family = AF_INET6;
    size = 16;
  }
  if (prefix > 8 * size) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET6 && prefix >= 96 && std::memcmp(bytes, kMapped, 12) == 0) {
    std::memmove(bytes, bytes + 12, 4);
    family = AF_INET;
    size = 4;
    prefix -= 96;
  }
  unsigned char low[16] = {};
  unsigned char high[16] = {};
  for (int i = 0; i < size; ++i) {
    const int keep = prefix - 8 * i;
    const unsigned int mask = keep >= 8 ? 0xffu : keep <= 0 ? 0u : (0xffu << (8 - keep)) & 0xffu;
    low[i] = static_cast<unsigned char>(bytes[i] & mask);
    high[i] = static_cast<unsigned char>(bytes[i] | (~mask & 0xffu));
  }
  span.low = FromBytes(family, low);
  span.high = FromBytes(family, high);
  return true;
}

// An item or entry that holds ':' or '/', blanks removed: a CIDR prefix, a range "first-last"
// of one family (either order), or one address. false when it cannot be read.
bool ParseWideItem(const std::string& text, AddressSpan& span) {
  if (text.find('/') != std::string::npos) return ParsePrefix(text, span);
  const size_t dash = text.find('-');
  IpAddress first;
  if (dash == std::string::npos) {
    if (!IpAddress::ParseLiteral(text.c_str(), first)) return false;
    span.low = first;
    span.high = first;
    return true;
  }
  IpAddress last;
  if (!IpAddress::ParseLiteral(text.substr(0, dash).c_str(), first) ||
      !IpAddress::ParseLiteral(text.substr(dash + 1).c_str(), last) ||
      first.Family() != last.Family()) {
    return false;
  }
  const bool ordered = std::memcmp(first.Bytes(), last.Bytes(), first.Size()) <= 0;
  span.low = ordered ? first : last;
  span.high = ordered ? last : first;
  return true;
}

std::string WithoutBlanks(const char* text, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (!IsBlank(text[i])) out += text[i];
  }
  return out;
}

// Calls visit(text, len, commaAfter) for each comma-separated piece of list, until it returns
// false.
template <typename Visit>
void ForEachPiece(const String& list, Visit visit) {
  const char* data = list.Data() != nullptr ? list.Data() : "";
  const size_t size = static_cast<size_t>(list.Length());
  for (size_t start = 0;;) {
    size_t end = start;
    while (end < size && data[end] != ',') ++end;
    if (!visit(data + start, end - start, end < size)) return;
    if (end >= size) return;
    start = end + 1;
  }
}

// Runs the item scan of IPv4 items over run (list characters only). true: the scan of the
// whole list ends here (a match, or an invalid or zero first address); false: run is used up.
bool ScanRun(String& run, const IpAddress& peer, int& result, String& err) {
  const unsigned int host = peer.IsV4() ? ntohl(peer.V4()) : 0;
  for (;;) {
    bool anyDigit = false;
    for (int pos = 1; pos <= run.Length() && !anyDigit; ++pos) anyDigit = IsDigit(run[pos]);
    if (!anyDigit) return false;
    unsigned int from = 0;
    unsigned int to = 0;
    String itemErr;
    getitem(run, from, to, itemErr);
    if (err.Length() == 0) err = itemErr;
    if (from == 0) return true;
    if (!peer.IsV4()) continue;
    if (to != 0) {
      unsigned int low = from < to ? from : to;
      unsigned int high = from < to ? to : from;
      result = host >= low && host <= high ? 1 : 0;
    } else {
      result = host == from ? 1 : 0;
    }
    if (result) return true;
  }
}

// Whether text is one whole entry of the effective filter: CR LF, the text, CR LF.
bool IsWholeEntry(const String& effectiveFilter, const char* text) {
  String entry = String("\r\n") + text + "\r\n";
  return effectiveFilter.Pos(entry) != 0;
}

// Whether an entry of the effective filter in one of the wide forms takes peer in. The entries
// are the lines between the CR LF pairs; the others are left to IsWholeEntry.
bool WideEntryHolds(const String& effectiveFilter, const IpAddress& peer) {
  const char* filter = effectiveFilter.Data();
  const size_t size = static_cast<size_t>(effectiveFilter.Length());
  if (filter == nullptr || !IsWideForm(filter, size)) return false;
  size_t start = 0;
  while (start < size) {
    const char* lineEnd = static_cast<const char*>(std::memchr(filter + start, '\n', size - start));
    const size_t end = lineEnd != nullptr ? static_cast<size_t>(lineEnd - filter) : size;
    if (IsWideForm(filter + start, end - start)) {
      AddressSpan span;
      if (ParseWideItem(WithoutBlanks(filter + start, end - start), span) && span.Holds(peer)) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

int islistsetchar(char c) { return IsDigit(c) || c == ',' || c == '-' || c == '.' ? 1 : 0; }

void getitem(String& list, unsigned int& from, unsigned int& to, String& err) {
  from = 0;
  to = 0;
  const int len = list.Length();
  int i = 1;
  while (i <= len && !IsDigit(list[i])) ++i;
  if (i > len) return;

  const int j = NextSeparator(list, i);
  String text;
  unsigned int addr = 0;
  if (!ConvertAddress(list, i, j, addr, text)) {
    err = InvalidAddressText(text);
    return;
  }
  from = addr;
  int k = j;
  // A '-' in the last position is no range.
  if (j < len && list[j] == '-') {
    k = NextSeparator(list, j + 1);
    if (ConvertAddress(list, j + 1, k, addr, text)) {
      to = addr;
    } else {
      err = InvalidAddressText(text);
    }
  }
  list.Delete(1, k);
}

int IPAllowed(const IpAddress& peer, const String& list, String& err) {
  int result = 0;
  err = "";

  // The IPv4 items between two wide ones are scanned together, as one list of list characters,
  // so that a list without wide items is read exactly as it always was.
  String run;
  bool ended = false;
  ForEachPiece(list, [&](const char* text, size_t len, bool commaAfter) {
    if (!IsWideForm(text, len)) {
      for (size_t i = 0; i < len; ++i) {
        if (islistsetchar(text[i])) run += text[i];
      }
      if (commaAfter) run += ',';
      return true;
    }
    if (ScanRun(run, peer, result, err)) {
      ended = true;
      return false;
    }
    run = "";
    const std::string item = WithoutBlanks(text, len);
    AddressSpan span;
    if (!ParseWideItem(item, span)) {
      if (err.Length() == 0) err = InvalidAddressText(String(item.c_str()));
      ended = true;
      return false;
    }
    result = span.Holds(peer) ? 1 : 0;
    ended = result == 1;
    return !ended;
  });
  if (!ended) ScanRun(run, peer, result, err);

  if (err.Length() == 0) {
    ForEachPiece(list, [&](const char* text, size_t len, bool) {
      const bool wide = IsWideForm(text, len);
      for (size_t i = 0; i < len; ++i) {
        if (wide ? IsBlank(text[i]) : !islistsetchar(text[i])) {
          err = String("Illegal character (") + text[i] + ") specified";
          return false;
        }
      }
      return true;
    });
  }
  return result;
}

int IPAllowed(unsigned int ip, const String& list, String& err) {
  return IPAllowed(IpAddress::V4(ip), list, err);
}

int IPAllowed(const char* ip, const String& list, String& err) {
  if (ip == nullptr) return 0;
  if (std::strchr(ip, ':') != nullptr) {
    IpAddress peer;
    if (!IpAddress::ParseLiteral(ip, peer)) return 0;
    return IPAllowed(peer, list, err);
  }
  in_addr_t a = inet_addr(ip);
  if (a == INADDR_NONE) return 0;
  return IPAllowed(static_cast<unsigned int>(a), list, err);
}

int PeerPassesFilter(int filterActive, const String& effectiveFilter, const IpAddress& peer) {
  if (filterActive == 0) return 1;
  if (!peer.IsSet()) return 0;
  if (peer.IsV4()) {
    String text = peer.Text();
    text.SetZero();
    if (IsWholeEntry(effectiveFilter, text.Data())) return 1;
  }
  return WideEntryHolds(effectiveFilter, peer) ? 1 : 0;
}

int PeerPassesFilter(int filterActive, const String& effectiveFilter, const char* peerText) {
  if (filterActive == 0) return 1;
  if (peerText == nullptr || *peerText == '\0') return 0;
  if (IsWholeEntry(effectiveFilter, peerText)) return 1;
  IpAddress peer;
  if (!IpAddress::ParseLiteral(peerText, peer)) return 0;
  return WideEntryHolds(effectiveFilter, peer) ? 1 : 0;
}

int PeerPassesFilter(int filterActive, const String& effectiveFilter, unsigned int peerIp) {
  return PeerPassesFilter(filterActive, effectiveFilter, IpAddress::V4(peerIp));
}
