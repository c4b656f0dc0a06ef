#include "aws/http.h"

#include <atomic>
#include <boost/beast/http/error.hpp>

#include "aws/connection_pool.h"
#include "aws/dial.h"
#include "aws/exchange.h"
#include "aws/wire.h"
#include "core/ascii.h"

namespace aws {

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::ascii::iequals(key, name)) return value;
  }
  return {};
}

struct HttpClient::Impl {
  explicit Impl(HttpOptions o)
      : options(std::move(o)), tls(options.ca_bundle_pem), pool(options.max_idle_per_host) {}

  HttpOptions options;
  TlsContext tls;
  ConnectionPool pool;
  std::atomic<std::uint64_t> opened{0};
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return impl_->opened.load(); }

std::expected<HttpResponse, core::ErrorPtr> HttpClient::send(
    const std::shared_ptr<core::Context>& ctx, const HttpRequest& request) {
  auto canceled = [&] { return core::fail_with<HttpError>(HttpError::canceled(ctx->err())); };
  if (ctx->done()) return canceled();
  auto wire = wire::serialize(request);
  if (!wire) return std::unexpected(std::move(wire.error()));

  const Url& url = request.url;
  const std::string key = url.scheme + "://" + url.host + ":" + url.port;
  const Deadline deadline = ctx->deadline();

  // A reused connection that the peer closed before answering is replaced by
  // a new one once: the request never reached the peer.
  for (int round = 0;; ++round) {
    std::unique_ptr<Connection> c = round == 0 ? impl_->pool.take(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) c = new_connection(url, impl_->tls);

    std::atomic<bool> cancel_seen{false};
    Connection* conn = c.get();
    auto subscription = ctx->on_cancel([conn, &cancel_seen] {
      cancel_seen = true;
      conn->cancel();
    });

    std::optional<Failure> failed;
    if (!reused) {
      failed = dial(*c, url, deadline);
      impl_->opened.fetch_add(1);
    }
    if (!failed && cancel_seen) failed = Failure{HttpError::Step::Dial, {}, {}};
    ExchangeState state;
    std::expected<HttpResponse, Failure> reply =
        failed ? std::unexpected(std::move(*failed))
               : exchange(*c, deadline, *wire, request.limits, state);
    subscription = {};

    if (!reply) {
      c->close();
      if (cancel_seen || c->expired || ctx->done()) return canceled();
      const Failure& f = reply.error();
      // Only a failed write or a clean close before any reply byte: a reset
      // after the request went out may mean the peer took it.
      const bool closed_unanswered = f.step == HttpError::Step::Read && !state.received_any &&
                                     (f.error == boost::asio::error::eof ||
                                      f.error == boost::beast::http::error::end_of_stream);
      if (reused && round == 0 && (f.step == HttpError::Step::Write || closed_unanswered)) continue;
      HttpError::Exchange what{request.method, url.text(), url.host, url.port};
      if (!f.problem.empty()) {
        return core::fail_with<HttpError>(f.step, std::move(what), std::error_code(), f.problem);
      }
      return core::fail_with<HttpError>(f.step, std::move(what), f.error);
    }
    if (state.reusable && !cancel_seen) {
      impl_->pool.put(key, std::move(c));
    } else {
      c->close();
    }
    return std::move(*reply);
  }
}

}  // namespace aws
