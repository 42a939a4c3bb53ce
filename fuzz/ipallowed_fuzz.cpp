// The address lists of the management and upgrade guards and the accept-time filter: any list
// text, any peer of either family. The first byte chooses the family (odd: IPv6); the next 4
// or 16 bytes are the peer, the rest the list.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/dzstring.h"
#include "net/address.h"
#include "net/ipfilter.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasWideForm(const String& list) { return list.Pos(':') != 0 || list.Pos('/') != 0; }

// The IPv4 list scan as it has always been, the reference for lists without ':' and '/'.
int ReferenceIPAllowed(unsigned int ip, const String& list, String& err) {
  int result = 0;
  err = "";
  const unsigned int host = ntohl(ip);
  String work;
  for (int pos = 1; pos <= list.Length(); ++pos) {
    if (islistsetchar(list[pos])) work += list[pos];
  }
  for (;;) {
    unsigned int from = 0;
    unsigned int to = 0;
    String itemErr;
    getitem(work, from, to, itemErr);
    if (err.Length() == 0) err = itemErr;
    if (from == 0) break;
    if (to != 0) {
      result = host >= (from < to ? from : to) && host <= (from < to ? to : from) ? 1 : 0;
    } else {
      result = host == from ? 1 : 0;
    }
    if (result) break;
  }
  if (err.Length() == 0) {
    for (int pos = 1; pos <= list.Length(); ++pos) {
      if (!islistsetchar(list[pos])) {
        err = String("Illegal character (") + list[pos] + ") specified";
        break;
      }
    }
  }
  return result;
}

void CheckIPv4Peer(unsigned int ip, const String& list) {
  String err;
  const int allowed = IPAllowed(ip, list, err);
  Check(allowed == 0 || allowed == 1);
  if (!HasWideForm(list)) {
    String referenceErr;
    Check(ReferenceIPAllowed(ip, list, referenceErr) == allowed);
    Check(referenceErr == err);
    // The accept-time check of such a filter is the whole-entry text comparison alone.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, text, sizeof text);
    const bool entry = list.Pos(String("\r\n") + text + "\r\n") != 0;
    Check(PeerPassesFilter(1, list, ip) == (entry ? 1 : 0));
  }

  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip, dotted, sizeof dotted);
  // 0.0.0.0 and 255.255.255.255 are no addresses in a list (the text form reads the latter as
  // the error value of inet_addr).
  if (ip == 0 || ip == INADDR_NONE) return;
  String textErr;
  Check(IPAllowed(dotted, list, textErr) == allowed);
  // The same peer arriving IPv4-mapped on a dual-stack socket is judged alike.
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(mapped.s6_addr + 12, &ip, 4);
  String mappedErr;
  Check(IPAllowed(IpAddress::V6(mapped), list, mappedErr) == allowed);
  Check(PeerPassesFilter(1, list, IpAddress::V6(mapped)) == PeerPassesFilter(1, list, ip));

  // The address itself as the first item always matches, whatever follows.
  String first(dotted);
  first += ",";
  first += list;
  String firstErr;
  Check(IPAllowed(ip, first, firstErr) == 1);
}

void CheckIPv6Peer(const IpAddress& peer, const String& list) {
  String err;
  const int allowed = IPAllowed(peer, list, err);
  Check(allowed == 0 || allowed == 1);
  String text = peer.Text();
  if (peer.IsV6()) {
    // Without a wide item no IPv6 peer is admitted.
    if (!HasWideForm(list)) Check(allowed == 0);
    String first = text + "," + list;
    String firstErr;
    Check(IPAllowed(peer, first, firstErr) == 1);
    // A prefix of every length around the peer takes it in, in the list and in the filter.
    String prefix = text + "/" + String(std::to_string(peer.Bytes()[0] % 129).c_str());
    String prefixErr;
    Check(IPAllowed(peer, prefix + "," + list, prefixErr) == 1);
    Check(PeerPassesFilter(1, String("\r\n") + prefix + "\r\n" + list, peer) == 1);
  }
  Check(PeerPassesFilter(1, String("\r\n") + text + "\r\n" + list, peer) == 1);
  PeerPassesFilter(1, list, peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const bool v6 = (data[0] & 1) != 0;
  const size_t peerSize = v6 ? 16 : 4;
  if (size < 1 + peerSize) return 0;
  String list;
  list.CopyData(reinterpret_cast<const char*>(data + 1 + peerSize),
                static_cast<int>(size - 1 - peerSize));

  if (v6) {
    in6_addr addr{};
    std::memcpy(addr.s6_addr, data + 1, 16);
    CheckIPv6Peer(IpAddress::V6(addr), list);
  } else {
    unsigned int ip = 0;
    std::memcpy(&ip, data + 1, 4);
    CheckIPv4Peer(ip, list);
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
  Check(PeerPassesFilter(0, list, IpAddress()) == 1);
  return 0;
}
