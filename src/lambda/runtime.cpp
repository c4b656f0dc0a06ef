/*
 * Helpers for make_invoker and the two ways of serving: checking the client context, giving each
 * invocation a cancellable context of its own, ending the process, reading a deadline from
 * millisecond text, percent-encoding text and making random request ids. serve picks the Runtime
 * API when its variable is set, else the loopback listener.
 */
#include "lambda/runtime.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <random>

#include "core/ascii.h"
#include "lambda/transport.h"
#include "log/log.h"

namespace lambda {
namespace detail {

std::expected<void, core::ErrorPtr> check_client_context(const std::string& text) {
  // An absent client context is no error; otherwise the record that was read is discarded and only
  // the reader's error is kept.
  if (text.empty()) return {};
  auto read = json::read<ClientContext>(text);
  if (!read) return std::unexpected(read.error());
  return {};
}

std::pair<std::shared_ptr<core::Context>, core::Context::CancelFn> invocation_context(
    const Invocation& inv) {
  // A root of its own: invocations share no parent, and so no lock.
  auto root = core::Context::for_invocation(
      {inv.request_id, inv.invoked_function_arn, inv.trace_id}, inv.deadline);
  return core::Context::with_cancel(root);
}

}  // namespace detail

void exit_failure(std::string_view reason) {
  logger::print(reason);
  std::_Exit(1);
}

std::optional<core::Context::Clock::time_point> deadline_from_millis(std::string_view text) {
  using Clock = core::Context::Clock;
  constexpr auto kLatest = std::chrono::floor<std::chrono::milliseconds>(Clock::duration::max());
  constexpr auto kEarliest = std::chrono::ceil<std::chrono::milliseconds>(Clock::duration::min());
  // An empty text, a lone "-" or any non-digit after the optional sign gives no deadline.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t ms = 0;
  bool beyond = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!beyond) {
      // Keeps ms * 10 + digit from overflowing: it stays within kLatest exactly when ms <=
      // (kLatest - digit) / 10. Past that point the remaining characters are still checked to be
      // digits, but they are no longer added.
      if (ms > (kLatest.count() - (c - '0')) / 10) {
        beyond = true;
      } else {
        ms = ms * 10 + (c - '0');
      }
    }
  }
  std::chrono::milliseconds since_epoch(negative ? -ms : ms);
  if (beyond) since_epoch = negative ? kEarliest : kLatest;
  since_epoch = std::clamp(since_epoch, kEarliest, kLatest);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      // Each byte outside the unreserved set becomes '%' followed by two entries of kHexUpper,
      // indexed by its high four bits and then its low four bits; a space (0x20) takes indices 2
      // and 0.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += core::ascii::kHexUpper[b >> 4];
      out += core::ascii::kHexUpper[b & 0xF];
    }
  }
  return out;
}

std::string new_request_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t hi = random(), lo = random();
  hi = (hi & ~0xF000ull) | 0x4000ull;                         // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  // "%08x-%04x-%04x-%04x-%012x" of hi's 64 bits then lo's.
  std::string id(36, '-');
  // Writes `digits` hex digits of `bits` from the right, so position `at` gets the most
  // significant one; the dashes at 8, 13, 18 and 23 come from the initial fill.
  auto put = [&id](std::size_t at, std::uint64_t bits, int digits) {
    for (int i = digits - 1; i >= 0; --i, bits >>= 4) {
      id[at + static_cast<std::size_t>(i)] = core::ascii::kHexLower[bits & 0xF];
    }
  };
  put(0, hi >> 32, 8);
  put(9, (hi >> 16) & 0xFFFF, 4);
  put(14, hi & 0xFFFF, 4);
  put(19, lo >> 48, 4);
  put(24, lo & 0xFFFFFFFFFFFFull, 12);
  return id;
}

void serve(Invoker invoker) {
  // A log or answer written to a peer that has gone away fails with EPIPE and
  // is ignored; it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  // The port variable is read only when this branch is not taken or when run_runtime_api returns.
  if (api != nullptr && *api != '\0') run_runtime_api(invoker, api);
  const char* port = std::getenv("_LAMBDA_SERVER_PORT");
  if (port == nullptr || *port == '\0') {
    exit_failure(
        "expected AWS Lambda environment variables [_LAMBDA_SERVER_PORT AWS_LAMBDA_RUNTIME_API] "
        "are not defined");
  }
  run_listener(invoker, port);
}

}  // namespace lambda
