// GetInfo, GetSettings and SetSettings: the agent's identity, counters and offered tests, its
// settings, and changing them remotely with the changes saved into the configuration file.
#pragma once

#include "protocol/jev_const.h"

// GetInfo: "200" and the Name=value lines of identity, counters, tests, port, time-out,
// comment, and the host's name and system (the last three lines only when uname works).
void GetAgentStatus(const CXRequest& parameters, JEVReply& reply);
// GetSettings: everything GetAgentStatus reports, then the logging, filter and management
// settings. The caller has checked the management guard.
void GetAgentSettings(const CXRequest& parameters, JEVReply& reply);
// SetSettings: applies every "Name=value" parameter line that names a remote setting, saves the
// configuration file and publishes the new settings, all under optmutex. "200" after a
// successful save, else "300" and the saver's text (the changes stay in force in memory). A
// request with an empty Password or a Port outside 1 to 65535 changes nothing and gets "300"
// with "Password is not specified" or "Invalid port number". The caller has checked the
// management guard.
void SetAgentSettings(const CXRequest& parameters, JEVReply& reply);
