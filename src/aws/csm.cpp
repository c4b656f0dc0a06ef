/*
 * Sends client-side monitoring records as JSON datagrams over a connected UDP socket.
 * open_udp_monitor splits a host:port address, resolves it, and returns a UdpMonitor holding the
 * first socket that connects. The monitor turns each attempt or call record into a datagram
 * through csm_attempt_json or csm_call_json and sends it without blocking, discarding the result.
 * csm_address builds that address from a configured host and port, filling in local defaults.
 */
#include "aws/csm.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aws/error.h"
#include "core/ascii.h"
#include "json/record.h"
#include "json/writer.h"

namespace aws {
namespace {

// Milliseconds since the system_clock epoch; for example, one second after the epoch gives 1000.
std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The datagram of one attempt; keys whose value is empty are left out.
struct AttemptDatagram {
  // Fields without omit_empty, Version and Type among them, are always written, even when zero or
  // empty.
  std::int64_t Version = 1;
  std::string ClientId;
  std::string Type = "ApiCallAttempt";
  std::string Service;
  std::string Api;
  std::int64_t Timestamp = 0;
  std::string Region;
  std::string Fqdn;
  std::string UserAgent;
  std::string AccessKey;
  // No HTTP status is stored as 0 through value_or(0), so omit_empty drops the key.
  std::int64_t HttpStatusCode = 0;
  std::string AwsException;
  std::string AwsExceptionMessage;
  std::string SdkException;
  std::string SdkExceptionMessage;
  std::string XAmznRequestId;
  std::string XAmzRequestId;
  std::string XAmzId2;
  std::int64_t AttemptLatency = 0;

  using D = AttemptDatagram;
  static constexpr std::string_view type_name = "AttemptDatagram";
  static constexpr auto fields =
      std::tuple{json::field("Version", &D::Version),
                 json::field("ClientId", &D::ClientId),
                 json::field("Type", &D::Type),
                 json::field("Service", &D::Service),
                 json::field("Api", &D::Api),
                 json::field("Timestamp", &D::Timestamp),
                 json::field("Region", &D::Region),
                 json::field("Fqdn", &D::Fqdn),
                 json::field("UserAgent", &D::UserAgent),
                 json::field("AccessKey", &D::AccessKey, json::omit_empty),
                 json::field("HttpStatusCode", &D::HttpStatusCode, json::omit_empty),
                 json::field("AwsException", &D::AwsException, json::omit_empty),
                 json::field("AwsExceptionMessage", &D::AwsExceptionMessage, json::omit_empty),
                 json::field("SdkException", &D::SdkException, json::omit_empty),
                 json::field("SdkExceptionMessage", &D::SdkExceptionMessage, json::omit_empty),
                 json::field("XAmznRequestId", &D::XAmznRequestId, json::omit_empty),
                 json::field("XAmzRequestId", &D::XAmzRequestId, json::omit_empty),
                 json::field("XAmzId2", &D::XAmzId2, json::omit_empty),
                 json::field("AttemptLatency", &D::AttemptLatency)};
};

// The datagram of one call; keys whose value is empty are left out.
struct CallDatagram {
  std::int64_t Version = 1;
  std::string ClientId;
  std::string Type = "ApiCall";
  std::string Service;
  std::string Api;
  std::int64_t Timestamp = 0;
  std::int64_t AttemptCount = 0;
  std::string Region;
  std::int64_t Latency = 0;
  std::int64_t FinalHttpStatusCode = 0;
  std::string FinalAwsException;
  std::string FinalAwsExceptionMessage;
  std::string FinalSdkException;
  std::string FinalSdkExceptionMessage;
  // Written as 0 or 1 and, unlike the Final fields, never omitted.
  std::int64_t MaxRetriesExceeded = 0;

  using D = CallDatagram;
  static constexpr std::string_view type_name = "CallDatagram";
  static constexpr auto fields = std::tuple{
      json::field("Version", &D::Version),
      json::field("ClientId", &D::ClientId),
      json::field("Type", &D::Type),
      json::field("Service", &D::Service),
      json::field("Api", &D::Api),
      json::field("Timestamp", &D::Timestamp),
      json::field("AttemptCount", &D::AttemptCount),
      json::field("Region", &D::Region),
      json::field("Latency", &D::Latency),
      json::field("FinalHttpStatusCode", &D::FinalHttpStatusCode, json::omit_empty),
      json::field("FinalAwsException", &D::FinalAwsException, json::omit_empty),
      json::field("FinalAwsExceptionMessage", &D::FinalAwsExceptionMessage, json::omit_empty),
      json::field("FinalSdkException", &D::FinalSdkException, json::omit_empty),
      json::field("FinalSdkExceptionMessage", &D::FinalSdkExceptionMessage, json::omit_empty),
      json::field("MaxRetriesExceeded", &D::MaxRetriesExceeded)};
};

// The reason, already prefixed with "dial udp <address>: ", becomes the cause under the fixed
// "Could not connect" message.
core::ErrorPtr udp_error(std::string reason) {
  return std::make_shared<ClientError>("UDPError", "Could not connect",
                                       std::make_shared<core::TextError>(std::move(reason)));
}

class UdpMonitor final : public Monitor {
 public:
  UdpMonitor(int fd, std::string client_id) : fd_(fd), client_id_(std::move(client_id)) {}
  // The monitor owns the socket and closes it when it is destroyed.
  ~UdpMonitor() override { ::close(fd_); }
  bool enabled() const override { return true; }
  void attempt(const ApiCallAttemptMetrics& m) override { send(csm_attempt_json(client_id_, m)); }
  void call(const ApiCallMetrics& m) override { send(csm_call_json(client_id_, m)); }

 private:
  void send(const std::string& datagram) {
    // MSG_DONTWAIT stops a full send buffer from blocking the caller, and a send that fails is
    // dropped without any report.
    [[maybe_unused]] ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
  }
  int fd_;
  std::string client_id_;
};

bool all_digits(const std::string& s) {
  // An empty string is not all digits, so an empty port is caught by its own test in
  // open_udp_monitor.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string csm_address(std::string host, std::string port) {
  if (host.empty() || core::ascii::iequals(host, "localhost")) host = "127.0.0.1";
  if (port.empty()) port = "31000";
  // A host containing a colon is bracketed so that the port stays after the last colon; for
  // example, host "::1" with an empty port gives "[::1]:31000".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

std::expected<std::shared_ptr<Monitor>, core::ErrorPtr> open_udp_monitor(
    const std::string& client_id, const std::string& address) {
  const std::string prefix = "dial udp " + address + ": ";
  // Splitting at the last colon leaves a bracketed IPv6 host's own colons in the host, and the
  // brackets are then stripped for getaddrinfo.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(udp_error(prefix + "missing port"));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Rejects an empty port and an all-digit port above 65535. The length test runs before stoi so
  // that an overlong number cannot overflow it: "99999" fails on value, "000080" fails on length,
  // and "00080" passes as 80. A port that is not all digits is left for getaddrinfo to resolve or
  // reject.
  if (port.empty() || (all_digits(port) && (port.size() > 5 || std::stoi(port) > 65535))) {
    return std::unexpected(udp_error(prefix + "invalid port"));
  }
  addrinfo hints{};
  // The family is left unspecified, so IPv4 and IPv6 results are tried in the order getaddrinfo
  // returns them.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(udp_error(prefix + ::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of programs started through exec.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket only fixes its peer, so later sends need no address.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return std::make_shared<UdpMonitor>(fd, client_id);
    }
    // Each failure overwrites last, so the error names the last address's failure; if there are no
    // results, it stays "no address".
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(udp_error(prefix + last));
}

std::string csm_attempt_json(const std::string& client_id, const ApiCallAttemptMetrics& m) {
  AttemptDatagram d;
  d.ClientId = client_id;
  d.Service = m.service;
  d.Api = m.api;
  d.Timestamp = epoch_ms(m.started);
  d.Region = m.region;
  d.Fqdn = m.fqdn;
  d.UserAgent = m.user_agent;
  d.AccessKey = m.access_key;
  d.HttpStatusCode = m.http_status.value_or(0);
  d.AwsException = m.aws_exception;
  d.AwsExceptionMessage = m.aws_exception_message;
  d.SdkException = m.sdk_exception;
  d.SdkExceptionMessage = m.sdk_exception_message;
  d.XAmznRequestId = m.x_amzn_request_id;
  d.XAmzRequestId = m.x_amz_request_id;
  d.XAmzId2 = m.x_amz_id_2;
  d.AttemptLatency = m.latency.count();
  // A failed write yields an empty string, which UdpMonitor still sends as an empty datagram.
  return json::write(d).value_or("");
}

std::string csm_call_json(const std::string& client_id, const ApiCallMetrics& m) {
  CallDatagram d;
  d.ClientId = client_id;
  d.Service = m.service;
  d.Api = m.api;
  d.Timestamp = epoch_ms(m.started);
  d.AttemptCount = m.attempt_count;
  d.Region = m.region;
  d.Latency = m.latency.count();
  d.FinalHttpStatusCode = m.final_http_status.value_or(0);
  d.FinalAwsException = m.final_aws_exception;
  d.FinalAwsExceptionMessage = m.final_aws_exception_message;
  d.FinalSdkException = m.final_sdk_exception;
  d.FinalSdkExceptionMessage = m.final_sdk_exception_message;
  // The flag is stored as 0 or 1, so a key is written even when retries were not exhausted.
  d.MaxRetriesExceeded = m.max_retries_exceeded ? 1 : 0;
  return json::write(d).value_or("");
}

}  // namespace aws
