// The command table: ProcessCXRequest splits a decrypted request into its command word and
// parameter text, answers the requests that reach no handler, guards the management and upgrade
// commands, and runs the handler of the command word.
#pragma once

#include "commands/upgrade.h"
#include "config/status.h"
#include "protocol/jev_const.h"

// Every command handler has this form: it reads the parameter lines (parameter 1 is the line
// after the command word) and fills the reply with a result code, a text and parameters.
using CommandHandler = void (*)(const CXRequest& parameters, JEVReply& reply);

// Runs the command held in request (the decrypted text, after InitPacket started the reply).
// params.addr is the peer used by the address lists and in reports; QUIT and ReloadApp raise
// their flag in flags; an accepted UpgradeCode leaves upgrade active. Returns 1 when the command
// word was recognised (whatever its handler's outcome, a refused management command included),
// 0 for a request without end mark, an empty request and an unknown command word.
int ProcessCXRequest(CXRequest& request, JEVReply& reply, TJEVFlags& flags, ThreadParams params,
                     UpgradeRec& upgrade);
