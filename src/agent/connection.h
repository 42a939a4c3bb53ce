// Serving one accepted connection on its own thread: collect one request packet, authenticate
// and decrypt it, dispatch it and send the encrypted reply.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "config/status.h"

// Caps the allocator's per-thread arenas, so that the memory a load of many concurrent
// connections took comes back once their threads have ended. Called once at start, before the
// first connection thread.
void LimitAllocatorArenas();

// Serves one connection. params is a ThreadParams allocated by StartConnection, which has
// already counted the connection as started; the thread owns it and the socket. Returns null.
void* ClientExecute(void* params);

// Hands the accepted socket sock of peer to a connection thread that runs ClientExecute on it:
// one parked after its previous connection, or else a new detached one. 1: the thread owns the
// socket now. 0: no thread could be created; the failure has been reported and the socket
// closed.
int StartConnection(int sock, const IpAddress& peer);

// Accepts one waiting connection from listenFd (a socket of either family) and applies the
// accept-time filter. 1: the peer passed and was reported as accepted;
// admitted holds the socket, now owned by the caller. 0: the peer was refused, counted,
// reported and its socket closed. -1: accept failed; err holds the error.
int AcceptConnection(int listenFd, ThreadParams& admitted, int& err);

// Lets a connection thread that has finished its connection accept the next waiting one from
// the non-blocking listening sockets fds itself, instead of parking until the main loop hands one
// over. Called by the main loop only.
void OfferListeningSockets(const std::vector<int>& fds);
// Ends that: on return no connection thread is inside accept on the socket or will enter it,
// and every connection a thread took is already counted as active, so the socket may be closed
// or replaced and the drain sees them all. Called by the main loop only.
void WithdrawListeningSocket();

// Whether a connection thread is watching the listening socket now: it takes the next
// connection itself, so the main loop need not hurry to hand it over.
bool ListeningSocketWatched();
// How many connections the connection threads have taken off the listening sockets' queues
// so far, admitted or refused.
unsigned long long ConnectionsDequeued();
