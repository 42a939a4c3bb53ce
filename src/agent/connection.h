// Serving one accepted connection on its own thread: collect one request packet, authenticate
// and decrypt it, dispatch it and send the encrypted reply.
#pragma once

#include <netinet/in.h>

// The thread function. params is a ThreadParams allocated by StartConnection; the thread owns
// it and the socket. Returns null.
void* ClientExecute(void* params);

// Hands the accepted socket sock of peer to a connection thread that runs ClientExecute on it:
// one parked after its previous connection, or else a new detached one. 1: the thread owns the
// socket now. 0: no thread could be created; the failure has been reported and the socket
// closed.
int StartConnection(int sock, in_addr peer);
