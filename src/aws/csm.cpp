#include "aws/csm.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "aws/error.h"

namespace aws {
namespace {

using Json = nlohmann::ordered_json;

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void put_if(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

lambda::ErrorPtr udp_error(std::string reason) {
  return std::make_shared<ClientError>("UDPError", "Could not connect",
                                       std::make_shared<TextError>(std::move(reason)));
}

class UdpMonitor final : public Monitor {
 public:
  UdpMonitor(int fd, std::string client_id) : fd_(fd), client_id_(std::move(client_id)) {}
  ~UdpMonitor() override { ::close(fd_); }
  bool enabled() const override { return true; }
  void attempt(const ApiCallAttemptMetrics& m) override { send(csm_attempt_json(client_id_, m)); }
  void call(const ApiCallMetrics& m) override { send(csm_call_json(client_id_, m)); }

 private:
  void send(const std::string& datagram) {
    [[maybe_unused]] ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
  }
  int fd_;
  std::string client_id_;
};

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string csm_address(std::string host, std::string port) {
  std::string lowered = host;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty() || lowered == "localhost") host = "127.0.0.1";
  if (port.empty()) port = "31000";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

std::expected<std::shared_ptr<Monitor>, lambda::ErrorPtr> open_udp_monitor(
    const std::string& client_id, const std::string& address) {
  const std::string prefix = "dial udp " + address + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(udp_error(prefix + "missing port"));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || (all_digits(port) && (port.size() > 5 || std::stoi(port) > 65535))) {
    return std::unexpected(udp_error(prefix + "invalid port"));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(udp_error(prefix + ::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return std::make_shared<UdpMonitor>(fd, client_id);
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(udp_error(prefix + last));
}

std::string csm_attempt_json(const std::string& client_id, const ApiCallAttemptMetrics& m) {
  Json j;
  j["Version"] = 1;
  j["ClientId"] = client_id;
  j["Type"] = "ApiCallAttempt";
  j["Service"] = m.service;
  j["Api"] = m.api;
  j["Timestamp"] = epoch_ms(m.started);
  j["Region"] = m.region;
  j["Fqdn"] = m.fqdn;
  j["UserAgent"] = m.user_agent;
  put_if(j, "AccessKey", m.access_key);
  if (m.http_status) j["HttpStatusCode"] = *m.http_status;
  put_if(j, "AwsException", m.aws_exception);
  put_if(j, "AwsExceptionMessage", m.aws_exception_message);
  put_if(j, "SdkException", m.sdk_exception);
  put_if(j, "SdkExceptionMessage", m.sdk_exception_message);
  put_if(j, "XAmznRequestId", m.x_amzn_request_id);
  put_if(j, "XAmzRequestId", m.x_amz_request_id);
  put_if(j, "XAmzId2", m.x_amz_id_2);
  j["AttemptLatency"] = m.latency.count();
  return dump(j);
}

std::string csm_call_json(const std::string& client_id, const ApiCallMetrics& m) {
  Json j;
  j["Version"] = 1;
  j["ClientId"] = client_id;
  j["Type"] = "ApiCall";
  j["Service"] = m.service;
  j["Api"] = m.api;
  j["Timestamp"] = epoch_ms(m.started);
  j["AttemptCount"] = m.attempt_count;
  j["Region"] = m.region;
  j["Latency"] = m.latency.count();
  if (m.final_http_status) j["FinalHttpStatusCode"] = *m.final_http_status;
  put_if(j, "FinalAwsException", m.final_aws_exception);
  put_if(j, "FinalAwsExceptionMessage", m.final_aws_exception_message);
  put_if(j, "FinalSdkException", m.final_sdk_exception);
  put_if(j, "FinalSdkExceptionMessage", m.final_sdk_exception_message);
  j["MaxRetriesExceeded"] = m.max_retries_exceeded ? 1 : 0;
  return dump(j);
}

}  // namespace aws
