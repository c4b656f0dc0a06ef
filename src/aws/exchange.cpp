#include "aws/exchange.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "aws/wire.h"

namespace aws {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Step = HttpError::Step;

// Room for the next read: what the buffer already has spare, at least 4 KiB
// and at most 64 KiB.
asio::mutable_buffer room(boost::beast::flat_buffer& buffer) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  return buffer.prepare(std::clamp<std::size_t>(spare, 4096, 65536));
}

bool passed(Deadline deadline) { return deadline && core::Context::Clock::now() >= *deadline; }

// Waits until the socket is ready for `events` (or has failed or been shut
// down), or the deadline passes (then `c.expired` is set).
error_code wait_ready(Connection& c, Deadline deadline, short events) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - core::Context::Clock::now();
      if (left <= decltype(left)::zero()) {
        c.expired = true;
        return asio::error::timed_out;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
    }
    pollfd p{c.socket().native_handle(), events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, boost::system::system_category()};
    if (n > 0) return {};
  }
}

// Plain TCP: the socket in non-blocking mode and poll(2) for the waits, which
// end at the deadline or when a cancellation shuts the socket down. Most
// exchanges take one send, one poll and one receive.
std::optional<Failure> write_plain(Connection& c, Deadline deadline, const std::string& wire) {
  auto& s = *c.plain;
  error_code ec;
  if (!c.non_blocking) {
    s.non_blocking(true, ec);
    if (ec) return Failure{Step::Write, ec, {}};
    c.non_blocking = true;
  }
  for (std::size_t sent = 0; sent < wire.size();) {
    sent += s.send(asio::buffer(wire.data() + sent, wire.size() - sent), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (auto e = wait_ready(c, deadline, POLLOUT)) return Failure{Step::Write, e, {}};
    } else if (ec) {
      return Failure{Step::Write, ec, {}};
    }
  }
  return std::nullopt;
}

// Reads some bytes into the connection's buffer; 0 at the end of the stream.
// Waits for the socket first unless `ready` (a reply is not there the moment
// its request has gone out); sets `ready` when the read filled all the room
// it had, so that more may be waiting.
std::expected<std::size_t, error_code> read_plain(Connection& c, Deadline deadline, bool& ready) {
  auto& s = *c.plain;
  for (;;) {
    if (passed(deadline)) {
      c.expired = true;
      return std::unexpected(asio::error::timed_out);
    }
    if (!ready) {
      if (auto e = wait_ready(c, deadline, POLLIN)) return std::unexpected(e);
    }
    ready = false;
    error_code ec;
    const auto space = room(c.buffer);
    std::size_t n = s.receive(space, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) return 0;
    if (ec) return std::unexpected(ec);
    c.buffer.commit(n);
    ready = n == space.size();
    return n;
  }
}

std::optional<Failure> write_tls(Connection& c, Deadline deadline, const std::string& wire) {
  auto [ec, step] = run(c, deadline, [&](Done done) {
    asio::async_write(*c.tls, asio::buffer(wire),
                      [done](error_code e, std::size_t) { done(e, Step::Write); });
  });
  if (ec) return Failure{step, ec, {}};
  return std::nullopt;
}

std::expected<std::size_t, error_code> read_tls(Connection& c, Deadline deadline) {
  if (passed(deadline)) {
    c.expired = true;
    return std::unexpected(asio::error::timed_out);
  }
  std::size_t got = 0;
  auto [ec, step] = run(c, deadline, [&](Done done) {
    c.tls->async_read_some(room(c.buffer), [&got, done](error_code e, std::size_t n) {
      got = n;
      done(e, Step::Read);
    });
  });
  if (ec == asio::error::eof) return 0;
  if (ec) return std::unexpected(ec);
  c.buffer.commit(got);
  return got;
}

}  // namespace

std::expected<HttpResponse, Failure> exchange(Connection& c, Deadline deadline,
                                              const std::string& wire, const ReplyLimits& limits,
                                              ExchangeState& state) {
  if (auto failed = c.tls ? write_tls(c, deadline, wire) : write_plain(c, deadline, wire)) {
    return std::unexpected(std::move(*failed));
  }
  wire::ReplyReader reader(limits);
  bool ready = false;
  for (;;) {
    auto progress = reader.parse(c.buffer);
    if (progress == wire::ReplyReader::Progress::NeedMore) {
      auto n = c.tls ? read_tls(c, deadline) : read_plain(c, deadline, ready);
      if (!n) {
        state.received_any = reader.received_any();
        return std::unexpected(Failure{Step::Read, n.error(), {}});
      }
      if (*n > 0) continue;
      progress = reader.finish();
    }
    state.received_any = reader.received_any();
    if (progress == wire::ReplyReader::Progress::Failed) {
      return std::unexpected(Failure{Step::Read, reader.error(), reader.problem()});
    }
    state.reusable = reader.reusable(c.buffer);
    return reader.take();
  }
}

}  // namespace aws
