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
      : options(std::move(o)),
        tls(options.ca_bundle_pem),
        pool({options.max_connections_per_host, options.max_idle_per_host, options.idle_timeout}) {}

  HttpOptions options;
  TlsContext tls;
  ConnectionPool pool;
  std::atomic<std::uint64_t> opened{0};
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return impl_->opened.load(); }

namespace {

// Only a failed write or a clean close before any reply byte means that the
// peer closed a kept connection before the request reached it: a reset after
// the request went out may mean the peer took it.
bool closed_before_the_request(const Failure& f, const ExchangeState& state) {
  if (f.step == HttpError::Step::Write) return true;
  return f.step == HttpError::Step::Read && !state.received_any &&
         (f.error == boost::asio::error::eof ||
          f.error == boost::beast::http::error::end_of_stream);
}

}  // namespace

std::expected<HttpResponse, core::ErrorPtr> HttpClient::send(
    const std::shared_ptr<core::Context>& ctx, const HttpRequest& request) {
  auto canceled = [&] { return core::fail_with<HttpError>(HttpError::canceled(ctx->err())); };
  if (ctx->done()) return canceled();
  auto wire = wire::serialize(request);
  if (!wire) return std::unexpected(std::move(wire.error()));

  const Url& url = request.url;
  const std::string key = url.scheme + "://" + url.host + ":" + url.port;
  auto kept = impl_->pool.acquire(ctx, key);
  if (!kept) return canceled();
  std::unique_ptr<Connection> c = std::move(*kept);

  // A kept connection that the peer closed before answering is replaced by
  // a new one once: the request never reached the peer.
  for (bool reused = c != nullptr;; reused = false) {
    ExchangeState state;
    auto reply = [&]() -> std::expected<HttpResponse, Failure> {
      if (!c) {
        auto dialed = dial(ctx, url, impl_->tls);
        impl_->opened.fetch_add(1);
        if (!dialed) return std::unexpected(std::move(dialed.error()));
        c = std::move(*dialed);
      }
      return exchange(*c, ctx, *wire, request.limits, state);
    }();
    if (reply) {
      const bool reusable = state.reusable && !c->was_shut_down();
      impl_->pool.release(key, std::move(c), reusable);
      return std::move(*reply);
    }
    c.reset();
    const Failure& f = reply.error();
    if (f.step == HttpError::Step::Canceled || ctx->done()) {
      impl_->pool.release(key, nullptr, false);
      return canceled();
    }
    if (reused && closed_before_the_request(f, state)) continue;
    impl_->pool.release(key, nullptr, false);
    HttpError::Exchange what{request.method, url.text(), url.host, url.port};
    if (!f.problem.empty()) {
      return core::fail_with<HttpError>(f.step, std::move(what), std::error_code(), f.problem);
    }
    return core::fail_with<HttpError>(f.step, std::move(what), f.error);
  }
}

}  // namespace aws
