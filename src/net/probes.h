// The one-shot exchanges behind the TCP and UDP tests: reach a host and port, send one buffer,
// wait a bounded time for one answer.
//
// Both return the number of bytes received, or a socket result code of iplib.h (<= 0) with the
// reason in err. Each call uses its own socket, closed before it returns, and may run on
// several threads at once.
#pragma once

#include "base/dzstring.h"

// Connects to host:port waiting at most timeoutMs milliseconds (0: a blocking connect), sends
// sendLen bytes of sendBuf when sendLen > 0 (one send; a short send is not completed), then,
// when recvSize > 0, waits at most timeoutMs for the answer and makes one receive of at most
// recvSize bytes into recvBuf. Returns the number of bytes received (0 with err empty when the
// peer closed without sending), 1 when nothing was to be received, or 0 ("Timeout"), -2, -3,
// -4, -5, -6 with err set.
int SendReceiveTCPPacket(const char* host, int port, int timeoutMs, const void* sendBuf,
                         void* recvBuf, int sendLen, int recvSize, String& err);

// Sends one datagram of sendLen bytes (when sendLen > 0) to host:port, then, when
// recvSize > 0, waits at most timeoutSec whole seconds for the first datagram coming from the
// host's address and keeps at most recvSize bytes of it in recvBuf (the rest of a longer
// datagram is lost). Datagrams from other addresses are dropped and do not end the wait.
// Returns the number of bytes received; when nothing was to be received, the number of bytes
// sent; or 0 ("Timeout"), -2, -3, -4, -5 with err set.
int SendReceiveUDPPacket(const char* host, int port, int timeoutSec, const void* sendBuf,
                         void* recvBuf, int sendLen, int recvSize, String& err);
