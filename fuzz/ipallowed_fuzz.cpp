// The address lists of the management and upgrade guards and the accept-time filter: any list
// text, any address. The first four bytes are the address, the rest the list.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/dzstring.h"
#include "net/ipfilter.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1 << 14) return 0;
  unsigned int ip = 0;
  std::memcpy(&ip, data, 4);
  String list;
  list.CopyData(reinterpret_cast<const char*>(data + 4), static_cast<int>(size - 4));

  String err;
  const int allowed = IPAllowed(ip, list, err);
  Check(allowed == 0 || allowed == 1);
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr addr{};
  addr.s_addr = ip;
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  // 0.0.0.0 and 255.255.255.255 are no addresses in a list (the text form reads the latter as
  // the error value of inet_addr).
  const bool usable = ip != 0 && ip != INADDR_NONE;
  String textErr;
  if (usable) Check(IPAllowed(dotted, list, textErr) == allowed);

  // The address itself as the first item always matches, whatever follows.
  if (usable) {
    String first(dotted);
    first += ",";
    first += list;
    String firstErr;
    Check(IPAllowed(ip, first, firstErr) == 1);
  }

  // Taking the items one by one ends: each step removes an item or stops.
  String items;
  for (int i = 0; i < list.Length(); ++i) {
    char c = list.Data()[i];
    if (islistsetchar(c)) items += c;
  }
  for (int steps = 0; steps <= items.Length(); ++steps) {
    unsigned int from = 0;
    unsigned int to = 0;
    String itemErr;
    const int before = items.Length();
    getitem(items, from, to, itemErr);
    if (from == 0) break;
    Check(items.Length() < before);
  }

  PeerPassesFilter(1, list, ip);
  PeerPassesFilter(1, list, dotted);
  Check(PeerPassesFilter(0, list, ip) == 1);
  return 0;
}
