// The HOST[:PORT] texts that name an agent or a service: the agents of jevq's host lists and
// files, the targets of the exporter's probes, the services of its tcp and udp checks and its
// own listening address. The one place where such a text is taken apart, so every client reads
// it alike.
#pragma once

#include <string>

// Splits text into host and port: "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT"; a text with
// several ':' outside brackets is an IPv6 address without port ("::1", "2001:db8::1"). Without
// a port the port is defaultPort (0: a port is required). An empty host is allowed only when
// allowEmptyHost (":9155" listens everywhere). 1 with host (brackets removed) and port set;
// 0 with err, host and port unchanged.
int ParseTarget(const std::string& text, int defaultPort, bool allowEmptyHost, std::string& host,
                int& port, std::string& err);

// host and port as ParseTarget reads them back: "host:port", "[host]:port" for an IPv6 address.
std::string TargetText(const std::string& host, int port);
