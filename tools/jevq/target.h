// The HOST[:PORT] texts that name an agent or a service: the targets of the exporter's probes,
// the services of its tcp and udp checks and its own listening address. The one place where
// such a text is taken apart, so every client reads it alike.
#pragma once

#include <string>

// Splits text into host and port. Without ":PORT" the port is defaultPort (0: a port is
// required). An empty host is allowed only when allowEmptyHost (":9155" listens everywhere).
// 1 with host and port set; 0 with err.
int ParseTarget(const std::string& text, int defaultPort, bool allowEmptyHost, std::string& host,
                int& port, std::string& err);
