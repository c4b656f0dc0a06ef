#include "aws/exchange.h"

#include <algorithm>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "aws/wire.h"
#include "core/loop.h"

namespace aws {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Step = HttpError::Step;
using tcp = asio::ip::tcp;

// Room for the next read: what the buffer already has spare, at least 4 KiB
// and at most 64 KiB.
asio::mutable_buffer room(boost::beast::flat_buffer& buffer) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  return buffer.prepare(std::clamp<std::size_t>(spare, 4096, 65536));
}

error_code wait(tcp::socket& socket, tcp::socket::wait_type what) {
  auto [ec] =
      core::loop::await<error_code>([&](auto done) { socket.async_wait(what, std::move(done)); });
  return ec;
}

// Plain TCP: the socket does not block, and the request goes out in one send
// unless the socket's buffer is full.
error_code write_plain(Connection& c, const std::string& wire) {
  tcp::socket& s = c.socket();
  for (std::size_t sent = 0; sent < wire.size();) {
    error_code ec;
    sent += s.send(asio::buffer(wire.data() + sent, wire.size() - sent), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = wait(s, tcp::socket::wait_write);
    }
    if (ec) return ec;
  }
  return {};
}

// Reads some bytes into the connection's buffer; 0 at the end of the
// stream. The loop reads as soon as the socket is ready, and once a read has
// found the socket drained, the next one waits for it without trying first:
// most replies take one wait and one receive.
template <class Stream>
std::expected<std::size_t, error_code> read_some(Stream& stream,
                                                 boost::beast::flat_buffer& buffer) {
  auto [ec, n] = core::loop::await<error_code, std::size_t>(
      [&](auto done) { stream.async_read_some(room(buffer), std::move(done)); });
  if (ec == asio::error::eof) return 0;
  if (ec) return std::unexpected(ec);
  buffer.commit(n);
  return n;
}

error_code write_tls(Connection& c, const std::string& wire) {
  auto [ec, n] = core::loop::await<error_code, std::size_t>(
      [&](auto done) { asio::async_write(*c.tls(), asio::buffer(wire), std::move(done)); });
  return ec;
}

}  // namespace

std::expected<HttpResponse, Failure> exchange(Connection& c,
                                              const std::shared_ptr<core::Context>& ctx,
                                              const std::string& wire, const ReplyLimits& limits,
                                              ExchangeState& state) {
  core::loop::CancelOnEnd guard(ctx, [&c] { c.shut_down(); });
  auto canceled = [] { return std::unexpected(Failure{Step::Canceled, {}, {}}); };
  if (auto ec = c.tls() ? write_tls(c, wire) : write_plain(c, wire)) {
    if (guard.fired()) return canceled();
    return std::unexpected(Failure{Step::Write, ec, {}});
  }
  wire::ReplyReader reader(limits);
  for (;;) {
    auto progress = reader.parse(c.buffer);
    state.received_any = reader.received_any();
    if (progress == wire::ReplyReader::Progress::NeedMore) {
      // A peer that keeps sending is read no longer than the context lasts.
      if (guard.fired() || ctx->done()) return canceled();
      auto n = c.tls() ? read_some(*c.tls(), c.buffer) : read_some(c.socket(), c.buffer);
      if (guard.fired()) return canceled();
      if (!n) return std::unexpected(Failure{Step::Read, n.error(), {}});
      if (*n > 0) continue;
      progress = reader.finish();
    }
    if (progress == wire::ReplyReader::Progress::Failed) {
      return std::unexpected(Failure{Step::Read, reader.error(), reader.problem()});
    }
    state.reusable = reader.reusable(c.buffer);
    return reader.take();
  }
}

}  // namespace aws
