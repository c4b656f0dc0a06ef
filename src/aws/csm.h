// Client-side monitoring over UDP: each call and attempt as one JSON datagram.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "aws/monitoring.h"
#include "core/error.h"

namespace aws {

// "host:port" for the monitoring agent: an empty host or "localhost" (any
// case) means 127.0.0.1, an empty port "31000", and a host holding a colon is
// put in square brackets.
std::string csm_address(std::string host, std::string port);

// Opens a UDP socket connected to `address` (as csm_address gives it) and sends
// each report there, tagged with `client_id`. Fails with "UDPError: Could not
// connect" and the network layer's reason when the host cannot be resolved or
// the port is not a valid port. Sending never blocks and its failures are
// dropped.
std::expected<std::shared_ptr<Monitor>, core::ErrorPtr> open_udp_monitor(
    const std::string& client_id, const std::string& address);

// The datagrams' JSON text (exposed for tests).
std::string csm_attempt_json(const std::string& client_id, const ApiCallAttemptMetrics& m);
std::string csm_call_json(const std::string& client_id, const ApiCallMetrics& m);

}  // namespace aws
