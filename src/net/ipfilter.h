// Address filters: the comma-separated address lists that guard the management and upgrade
// commands, and the accept-time check of a peer against the effective filter text.
//
// A list item is one IPv4 address or a range "first-last" (either order, both included).
// Only digits, ',', '-' and '.' belong to a list; anything else is skipped but reported.
#pragma once

#include "base/dzstring.h"

// 1 for '0'..'9', ',', '-' and '.', else 0.
int islistsetchar(char c);

// Takes the next item off the front of list (which holds only list characters): from and to
// in host byte order (to = 0 for a single address); removes the item and the separator after
// it. from = 0 means no item could be taken (list then unchanged). Sets err only when an
// address is invalid; never clears it.
void getitem(String& list, unsigned int& from, unsigned int& to, String& err);

// 1 when ip (network byte order) matches an item of list, else 0. Items are tested left to
// right; an invalid or zero first address ends the scan. err receives a description of the
// list's first defect ("Invalid IP address (...) specified" or "Illegal character (.)
// specified"), or stays empty. The defect never changes the result.
int IPAllowed(unsigned int ip, const String& list, String& err);
// Dotted text form: text that is no address gives 0 and leaves err untouched.
int IPAllowed(const char* ip, const String& list, String& err);

// The accept-time check: with filterActive 0 every peer passes (1); otherwise the peer passes
// when its dotted text is a whole entry of effectiveFilter (CR LF, the text, CR LF).
int PeerPassesFilter(int filterActive, const String& effectiveFilter, const char* peerText);
// Same, for an address in network byte order.
int PeerPassesFilter(int filterActive, const String& effectiveFilter, unsigned int peerIp);
