/*
 * Decides which failed attempts are sent again and how long the client waits before each retry.
 * Reply codes are matched against fixed lists, while statuses and send failures are judged by
 * rule. delay() draws its random part through random_below() from one process-wide engine guarded
 * by a mutex.
 */
#include "aws/retry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>

#include "aws/http_error.h"

namespace aws::retry {
namespace {

constexpr std::array<std::string_view, 11> kThrottleCodes = {
    "ProvisionedThroughputExceededException",
    "ThrottledException",
    "Throttling",
    "ThrottlingException",
    "RequestLimitExceeded",
    "RequestThrottled",
    "RequestThrottledException",
    "TooManyRequestsException",
    "PriorRequestNotComplete",
    "TransactionInProgressException",
    "EC2ThrottledException",
};
constexpr std::array<std::string_view, 3> kTimeoutCodes = {"RequestTimeout", "ResponseTimeout",
                                                           "RequestTimeoutException"};
constexpr std::array<std::string_view, 3> kExpiredCodes = {"ExpiredToken", "ExpiredTokenException",
                                                           "RequestExpired"};

// A linear search, which suits lists of at most 11 codes.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// The engine alone is not safe for concurrent use, so every draw takes mu.
struct Source {
  std::mutex mu;
  std::mt19937_64 engine{
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Source& source() {
  static Source s;
  return s;
}

// Seeded at start-up, before any call needs it.
[[maybe_unused]] const bool seeded = (source(), true);

}  // namespace

bool is_throttle_code(std::string_view code) { return contains(kThrottleCodes, code); }
bool is_throttle_status(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}
bool is_retryable_status(int status) { return status == 500 || is_throttle_status(status); }
bool is_timeout_code(std::string_view code) { return contains(kTimeoutCodes, code); }
bool is_expired_credentials_code(std::string_view code) { return contains(kExpiredCodes, code); }

bool is_retryable_send_failure(const core::Error& failure) {
  const auto* e = dynamic_cast<const HttpError*>(&failure);
  // A failure that is not an HttpError is retried.
  if (!e) return true;
  using Step = HttpError::Step;
  if (e->step() == Step::Canceled) return false;
  // ETIMEDOUT and EAGAIN have no case in the switch below, so they are retried only when this
  // check finds them temporary.
  if (e->step() == Step::Dial || !e->network() || e->temporary()) return true;
  switch (e->code().value()) {
    case ECONNREFUSED:
    case EPIPE:
      return true;
    case ECONNRESET:
      return e->step() != Step::Read;
    default:
      return false;
  }
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // "1.5" stops at the dot and fails the whole-string check; "-1" parses but is negative; a date
  // fails at its first character.
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::int64_t random_below(std::int64_t bound) {
  Source& s = source();
  // bound - 1 gives the range [0, bound). The distribution is built outside the lock, and only the
  // draw from the engine is serialized.
  std::uniform_int_distribution<std::int64_t> pick(0, bound - 1);
  std::lock_guard lock(s.mu);
  return pick(s.engine);
}

std::chrono::nanoseconds delay(int retries_made, bool throttled,
                               std::optional<std::chrono::seconds> retry_after) {
  using namespace std::chrono;
  const nanoseconds base = throttled ? nanoseconds(500ms) : nanoseconds(30ms);
  // For example, with retries_made 1 and no throttling, (30 ms + [0, 30 ms)) × 2 gives 60 to 120
  // ms.
  nanoseconds wait =
      (base + nanoseconds(random_below(base.count()))) * (std::int64_t{1} << retries_made);
  // For example, throttled after 12 retries: at least 500 ms × 4096, about 2048 s, so the wait is
  // redrawn in [150 s, 300 s).
  if (wait > 300s) wait = nanoseconds(150s) + nanoseconds(random_below(nanoseconds(150s).count()));
  // Retry-After is added after the cap, so it can push the wait above 300 s.
  if (retry_after) wait += *retry_after;
  return wait;
}

}  // namespace aws::retry
