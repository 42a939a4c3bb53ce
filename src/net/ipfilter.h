// Address filters: the comma-separated address lists that guard the management and upgrade
// commands, and the accept-time check of a peer against the effective filter text.
//
// A list item is one IPv4 address or a range "first-last" (either order, both included).
// Only digits, ',', '-' and '.' belong to such an item; anything else is skipped but reported.
// An item that holds ':' or '/' is read whole instead: an IPv6 address, an IPv6 range
// "first-last", or a CIDR prefix of either family ("10.0.0.0/8", "2001:db8::/32"). Items of
// the first kind keep their meaning in every list, beside items of the second.
//
// A peer is an IpAddress; an IPv4-mapped IPv6 peer is an IPv4 peer (IpAddress::V6 maps it), so
// the IPv4 items judge it.
#pragma once

#include "base/dzstring.h"
#include "net/address.h"

// 1 for '0'..'9', ',', '-' and '.', else 0.
int islistsetchar(char c);

// Takes the next item off the front of list (which holds only list characters): from and to
// in host byte order (to = 0 for a single address); removes the item and the separator after
// it. from = 0 means no item could be taken (list then unchanged). Sets err only when an
// address is invalid; never clears it.
void getitem(String& list, unsigned int& from, unsigned int& to, String& err);

// 1 when peer matches an item of list, else 0. Items are tested left to right; an invalid or
// zero first IPv4 address, or an IPv6 or CIDR item that cannot be read, ends the scan. err
// receives a description of the list's first defect ("Invalid IP address (...) specified" or
// "Illegal character (.) specified"), or stays empty. The defect never changes the result.
int IPAllowed(const IpAddress& peer, const String& list, String& err);
// Same, for an IPv4 address in network byte order.
int IPAllowed(unsigned int ip, const String& list, String& err);
// Text form: an IPv4 address as inet_addr reads it, or IPv6 text. Text that is no address
// gives 0 and leaves err untouched.
int IPAllowed(const char* ip, const String& list, String& err);

// The accept-time check: with filterActive 0 every peer passes (1); otherwise the peer passes
// when its dotted text is a whole entry of effectiveFilter (CR LF, the text, CR LF), or when an
// entry holding ':' or '/' (an IPv6 address or range, or a CIDR prefix of either family) takes
// it in. An entry without those characters is compared as text only.
int PeerPassesFilter(int filterActive, const String& effectiveFilter, const IpAddress& peer);
// Same, for the peer's text (dotted IPv4 or IPv6).
int PeerPassesFilter(int filterActive, const String& effectiveFilter, const char* peerText);
// Same, for an IPv4 address in network byte order.
int PeerPassesFilter(int filterActive, const String& effectiveFilter, unsigned int peerIp);
