/*
 * Sends one API call as a signed POST, sends it again while the reading of the reply or the send
 * failure allows, and reports it to the session's Monitor. ServiceClient::call() builds the
 * request once. For each attempt, AttemptSender rebuilds and signs the headers, sends through the
 * HttpClient and has the ReplyReader judge the reply. The loop then decides from that reading
 * whether to stop, expire cached credentials or sleep for retry::delay(). CallReport keeps the
 * call's metrics across attempts and holds a null monitor when monitoring is off, so every report
 * step returns at once.
 */
#include "aws/service_client.h"

#include <unistd.h>

#include "aws/clock.h"
#include "aws/credentials_cache.h"
#include "aws/error.h"
#include "aws/retry.h"
#include "aws/sigv4.h"
#include "log/log.h"

namespace aws {
namespace {

using namespace std::chrono_literals;

// A signature older than this when its request is about to be sent is made again.
constexpr auto kSignatureLifetime = 5min;

// One attempt: what its reply meant (or why none came), and what monitoring
// reports of it.
struct Attempt {
  ReplyReading reading;
  std::optional<int> status;  // none when no reply came
  // The HTTP layer's error text when the send got no reply; left empty when a reply came.
  std::string client_message;
  std::string amzn_request_id, amz_request_id, amz_id_2;
};

// An attempt that ended before any reply, carrying only its error.
Attempt failed(core::ErrorPtr error) {
  Attempt a;
  a.reading.result = std::unexpected(std::move(error));
  return a;
}

std::chrono::milliseconds since(std::chrono::system_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                               start);
}

// The metrics of one call, when monitoring is on: the call's own, filled from
// its last attempt, and each attempt's.
class CallReport {
 public:
  CallReport(Monitor& monitor, const CallPolicy& policy, std::string_view api,
             std::string_view region)
      : monitor_(monitor.enabled() ? &monitor : nullptr) {
    // monitor_ is null when monitoring is off, and every method returns at once in that case.
    if (!monitor_) return;
    call_.service = policy.service_id;
    call_.api = api;
    call_.region = region;
    call_.started = std::chrono::system_clock::now();
  }

  // The metrics of an attempt about to start; null when monitoring is off.
  std::optional<ApiCallAttemptMetrics> begin_attempt(std::string_view fqdn,
                                                     std::string_view user_agent) const {
    if (!monitor_) return std::nullopt;
    ApiCallAttemptMetrics m;
    m.service = call_.service;
    m.api = call_.api;
    m.region = call_.region;
    m.started = std::chrono::system_clock::now();
    m.fqdn = fqdn;
    m.user_agent = user_agent;
    return m;
  }

  // Reports attempt number `number`, which ended with `a`; `last` when no
  // other follows.
  void end_attempt(std::optional<ApiCallAttemptMetrics>& m, const Attempt& a, int number,
                   bool last) {
    if (!monitor_) return;
    // Each attempt overwrites the call's final fields, so once the loop ends they hold the last
    // attempt's.
    call_.attempt_count = number;
    call_.final_http_status = a.status;
    call_.final_aws_exception = a.reading.aws_code;
    call_.final_aws_exception_message = a.reading.aws_message;
    call_.final_sdk_exception = a.reading.client_code;
    call_.final_sdk_exception_message = a.client_message;
    // True only on the last attempt of a retryable failure; a success or a non-retryable error
    // leaves it false.
    call_.max_retries_exceeded = !a.reading.result && a.reading.retryable && last;
    // m holds a value here, because begin_attempt returns none only when monitor_ is null.
    m->latency = since(m->started);
    m->http_status = a.status;
    m->aws_exception = a.reading.aws_code;
    m->aws_exception_message = a.reading.aws_message;
    m->sdk_exception = a.reading.client_code;
    m->sdk_exception_message = a.client_message;
    m->x_amzn_request_id = a.amzn_request_id;
    m->x_amz_request_id = a.amz_request_id;
    m->x_amz_id_2 = a.amz_id_2;
    monitor_->attempt(*m);
  }

  // Reports the call, which ended with `result`.
  void finish(const std::expected<void, core::ErrorPtr>& result) {
    if (!monitor_) return;
    call_.latency = since(call_.started);
    // No attempt ran (a bad endpoint or an unsent call), so the final SDK fields come from the
    // error itself when it is an aws Error.
    if (!result && call_.attempt_count == 0) {
      if (auto* e = dynamic_cast<const Error*>(result.error().get())) {
        call_.final_sdk_exception = e->code();
        call_.final_sdk_exception_message = e->message();
      }
    }
    monitor_->call(call_);
  }

 private:
  Monitor* monitor_;
  ApiCallMetrics call_;
};

// Signs `request` (its address and body set) for one attempt and sends it.
class AttemptSender {
 public:
  // `body` is the request's body, sent with each attempt.
  AttemptSender(HttpClient& http, const ServiceEndpoint& endpoint, const CallRequest& call,
                std::string_view body, Signer signer, const ReplyReader& read)
      : http_(http), endpoint_(endpoint), call_(call), signer_(signer), read_(read) {
    // The body's hash is computed once, for all attempts, and only when there is a signer.
    if (!std::holds_alternative<std::monostate>(signer_)) payload_hash_ = sigv4::sha256_hex(body);
    if (call.signed_content_length) content_length_ = std::to_string(body.size());
  }

  Attempt send(const std::shared_ptr<core::Context>& ctx, HttpRequest& request,
               ApiCallAttemptMetrics* metrics) {
    // Signing may fetch credentials, so the context is checked again after it and before sending.
    if (auto signed_ok = sign(ctx, request, metrics); !signed_ok) return failed(signed_ok.error());
    if (ctx->done()) return failed(request_canceled(ctx->err()));
    auto reply = http_.send(ctx, request);
    if (!reply) {
      const auto* e = dynamic_cast<const HttpError*>(reply.error().get());
      // The HTTP layer may have reported the cancellation, or the context may have ended during
      // the send; either way the attempt becomes a canceled request rather than a send failure.
      if ((e && e->step() == HttpError::Step::Canceled) || ctx->done()) {
        return failed(request_canceled(ctx->err()));
      }
      Attempt a = failed(send_request_failed(reply.error()));
      // Whether a send failure is retried depends on the HTTP error; the client code and message
      // go only to monitoring.
      a.reading.retryable = retry::is_retryable_send_failure(*reply.error());
      a.reading.client_code = "RequestError";
      a.client_message = reply.error()->text();
      return a;
    }
    const std::string_view amzn_id = reply->header("X-Amzn-Requestid");
    const std::string_view amz_id = reply->header("X-Amz-Request-Id");
    // X-Amzn-Requestid is preferred; X-Amz-Request-Id is used when the first is absent or empty.
    const std::string request_id(amzn_id.empty() ? amz_id : amzn_id);
    Attempt a{read_(*reply, request_id)};
    a.status = reply->status;
    a.amzn_request_id = amzn_id;
    a.amz_request_id = amz_id;
    a.amz_id_2 = reply->header("X-Amz-Id-2");
    return a;
  }

 private:
  // The credentials for one signing; none for an unsigned call.
  std::expected<std::optional<Credentials>, core::ErrorPtr> credentials(
      const std::shared_ptr<core::Context>& ctx) {
    // Held credentials are copied for each signing. A cache is asked each time, so a retry sees a
    // refreshed or expired entry.
    if (auto* held = std::get_if<const Credentials*>(&signer_)) return **held;
    if (auto* cache = std::get_if<CredentialsCache*>(&signer_)) {
      auto got = (*cache)->get(ctx);
      if (!got) return std::unexpected(got.error());
      return std::move(*got);
    }
    // With monostate the call goes unsigned, with no date, token or Authorization header.
    return std::nullopt;
  }

  // Sets the attempt's headers, signing them afresh.
  std::expected<void, core::ErrorPtr> sign(const std::shared_ptr<core::Context>& ctx,
                                           HttpRequest& request, ApiCallAttemptMetrics* metrics) {
    for (;;) {
      // The signing time is taken before credentials are fetched, so a slow fetch counts toward
      // the signature's age.
      const auto signing_started = clock::now();
      auto creds = credentials(ctx);
      if (!creds) return std::unexpected(creds.error());
      Headers& h = request.headers;
      // Headers are rebuilt from scratch on every attempt, so a retry never carries the previous
      // attempt's date or signature.
      h.clear();
      h.reserve(8);
      h.emplace_back("Host", request.url.authority());
      if (call_.signed_content_length) h.emplace_back("Content-Length", content_length_);
      h.emplace_back("Content-Type", call_.content_type);
      if (*creds) h.emplace_back("X-Amz-Date", sigv4::amz_date(signing_started));
      if (!call_.target.empty()) h.emplace_back("X-Amz-Target", call_.target);
      if (*creds && !(*creds)->session_token.empty()) {
        h.emplace_back("X-Amz-Security-Token", (*creds)->session_token);
      }
      if (*creds) {
        std::string_view target = request.url.path;
        // The path and the query after '?' are signed separately; with no '?' the query is empty.
        const auto question = target.find('?');
        const sigv4::Request to_sign{
            "POST", target.substr(0, question),
            question == std::string_view::npos ? std::string_view{} : target.substr(question + 1),
            &h, payload_hash_};
        auto signature = sigv4::sign(
            to_sign, **creds, {endpoint_.signing_region, endpoint_.signing_name}, signing_started);
        // If signing took 5 minutes or more, the signature is dropped and the loop starts over
        // with a new time and freshly fetched credentials.
        if (clock::now() - signing_started >= kSignatureLifetime) {
          logger::write_bare(STDOUT_FILENO, "request expired, resigning\n");
          continue;
        }
        h.emplace_back("Authorization", std::move(signature.authorization));
      }
      if (!call_.user_agent.empty()) h.emplace_back("User-Agent", call_.user_agent);
      // Only signed attempts report an access key id.
      if (metrics && *creds) {
        metrics->access_key = (*creds)->access_key_id;
        metrics->has_session_token = !(*creds)->session_token.empty();
      }
      return {};
    }
  }

  HttpClient& http_;
  const ServiceEndpoint& endpoint_;
  const CallRequest& call_;
  Signer signer_;
  const ReplyReader& read_;
  std::string payload_hash_;
  std::string content_length_;
};

}  // namespace

std::expected<void, core::ErrorPtr> ServiceClient::call(const std::shared_ptr<core::Context>& ctx,
                                                        CallRequest call, Signer signer,
                                                        const ReplyReader& read) const {
  CallReport report(*policy_.monitor, policy_, call.api, endpoint_.signing_region);
  if (!endpoint_.url) {
    std::expected<void, core::ErrorPtr> result =
        std::unexpected(send_request_failed(endpoint_.url.error()));
    report.finish(result);
    return result;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = *endpoint_.url;
  request.body = std::move(call.body);
  // The body is moved into the request first, so the sender hashes and sizes request.body, which
  // every attempt sends again.
  AttemptSender sender(*http_, endpoint_, call, request.body, signer, read);

  // number counts from 1. For example, with max_attempts 4, attempts 1 to 3 may retry and the 4th
  // is always last.
  for (int number = 1;; ++number) {
    auto metrics = report.begin_attempt(endpoint_.url->host, call.user_agent);
    Attempt a = sender.send(ctx, request, metrics ? &*metrics : nullptr);
    const ReplyReading& r = a.reading;
    // An attempt is last when it succeeded, cannot be retried, or used up the allowed attempts.
    const bool last = r.result || !r.retryable || number >= policy_.max_attempts;
    report.end_attempt(metrics, a, number, last);
    if (r.expired_credentials) {
      // Only a cache can be expired, so that the next attempt's signing fetches new credentials;
      // held credentials are reused as they are.
      if (auto* cache = std::get_if<CredentialsCache*>(&signer)) (*cache)->expire();
    }
    if (last) {
      report.finish(r.result);
      return r.result;
    }
    // After attempt n the delay counts n - 1 retries made, so the first wait is unscaled. A
    // context that ends cuts the sleep short, and the call reports a cancellation.
    if (!ctx->sleep_for(retry::delay(number - 1, r.throttled, r.retry_after))) {
      std::expected<void, core::ErrorPtr> canceled = std::unexpected(request_canceled(ctx->err()));
      report.finish(canceled);
      return canceled;
    }
  }
}

void ServiceClient::report_unsent(std::string_view api, const core::ErrorPtr& error) const {
  // Reports a call that never reached an attempt, with an attempt count of 0 and the error's code
  // when it is an aws Error.
  CallReport report(*policy_.monitor, policy_, api, endpoint_.signing_region);
  report.finish(std::unexpected(error));
}

}  // namespace aws
