// Client-side monitoring: the metrics of each API call and of each of its
// attempts, handed to a Monitor that the session sets up at creation.
//
// Settings::monitor is never null: when monitoring is off it is Monitor::none(),
// which does nothing. The client asks enabled() before each call and builds
// and reports metrics only when it is true, so that a call costs nothing more
// while monitoring is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace aws {

// One HTTP attempt of an API call, reported when the attempt ends (a reply was
// read, or sending failed).
struct ApiCallAttemptMetrics {
  std::string service;  // the service's id, e.g. "SFN"
  std::string api;      // the operation, e.g. "StartExecution"
  std::string region;
  std::chrono::system_clock::time_point started;  // when the attempt began
  std::chrono::milliseconds latency{0};           // from start to reply or failure
  std::string fqdn;                               // the endpoint's host
  std::string user_agent;
  std::string access_key;  // the access key id that signed the attempt; never the secret
  bool has_session_token = false;
  std::optional<int> http_status;     // none when no reply came
  std::string aws_exception;          // the reply's error code, when it had one
  std::string aws_exception_message;  // the reply's error message
  std::string sdk_exception;          // the client's own error code (no reply, unreadable reply)
  std::string sdk_exception_message;
  std::string x_amzn_request_id;  // reply headers, empty when absent
  std::string x_amz_request_id;
  std::string x_amz_id_2;
};

// One API call, reported when the call returns, after all of its attempts.
struct ApiCallMetrics {
  std::string service;
  std::string api;
  std::string region;
  std::chrono::system_clock::time_point started;  // when the call began
  std::chrono::milliseconds latency{0};           // the whole call
  int attempt_count = 0;
  std::optional<int> final_http_status;  // of the last attempt, when it had a reply
  std::string final_aws_exception;       // the last attempt's error, as above
  std::string final_aws_exception_message;
  std::string final_sdk_exception;
  std::string final_sdk_exception_message;
  bool max_retries_exceeded = false;  // the last attempt failed and could have been retried
};

// Receives the metrics. Calls may come from many threads at once and must not
// block for long; implementations are safe for concurrent use. A Monitor never
// fails a call: errors while reporting are dropped.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // True when reports go somewhere; the client builds no metrics when false.
  virtual bool enabled() const { return false; }
  virtual void attempt(const ApiCallAttemptMetrics&) {}
  virtual void call(const ApiCallMetrics&) {}

  // The shared Monitor that does nothing.
  static std::shared_ptr<Monitor> none() {
    static const std::shared_ptr<Monitor> off = std::make_shared<Monitor>();
    return off;
  }
};

}  // namespace aws
