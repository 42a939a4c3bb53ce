#include "net/ipfilter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "net/iplib.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == ',' || c == '-'; }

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

int IPAllowed(unsigned int ip, const String& list, String& err) {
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
      unsigned int low = from < to ? from : to;
      unsigned int high = from < to ? to : from;
      result = host >= low && host <= high ? 1 : 0;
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

int IPAllowed(const char* ip, const String& list, String& err) {
  if (ip == nullptr) return 0;
  in_addr_t a = inet_addr(ip);
  if (a == INADDR_NONE) return 0;
  return IPAllowed(static_cast<unsigned int>(a), list, err);
}

int PeerPassesFilter(int filterActive, const String& effectiveFilter, const char* peerText) {
  if (filterActive == 0) return 1;
  if (peerText == nullptr || *peerText == '\0') return 0;
  String entry = String("\r\n") + peerText + "\r\n";
  return effectiveFilter.Pos(entry) != 0 ? 1 : 0;
}

int PeerPassesFilter(int filterActive, const String& effectiveFilter, unsigned int peerIp) {
  if (filterActive == 0) return 1;
  String text = IP2String(peerIp);
  text.SetZero();
  return PeerPassesFilter(filterActive, effectiveFilter, text.Data());
}
