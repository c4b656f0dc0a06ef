/*
 * Builds the process settings from environment variables into an EnvConfig and parses the values
 * some of them must take. It also reads whole files and parses RFC 3339 timestamps into
 * system_clock time points. load_env_config reads AWS_SDK_LOAD_CONFIG first, because it decides
 * whether the DEFAULT region and profile names are consulted. It then fills the remaining fields
 * and parses three constrained values last, stopping at the first bad one. In every lookup, a
 * variable set to the empty string counts as unset.
 */
#include "aws/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "aws/error.h"
#include "log/log.h"

namespace aws {
namespace {

// Only ASCII A–Z are folded to lower case, and other bytes must match exactly, so "LEGACY" equals
// "legacy".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string env_or_empty(const char* name) { return env_value(name).value_or(""); }

// The first of the names that is set.
std::string env_first(const char* name, const char* fallback) {
  // The fallback name is consulted only when the first is unset or empty. A null fallback yields
  // "".
  if (auto v = env_value(name)) return *v;
  return fallback ? env_or_empty(fallback) : "";
}

std::string default_shared_path(const char* file) {
  std::string dir = env_or_empty("HOME");
  // With HOME unset or empty the path is relative, ".aws/config", resolved against the working
  // directory. With HOME=/home/u it is "/home/u/.aws/config".
  std::string path = dir.empty() ? ".aws/" : dir + "/.aws/";
  return path + file;
}

// The environment variable failed one of the settings checks.
core::ErrorPtr env_fault(std::string_view detail) {
  return config_text_error("failed to load environment config, " + std::string(detail));
}

std::expected<bool, std::string> parse_true_false(std::string_view value) {
  if (equals_ignoring_case(value, "true")) return true;
  if (equals_ignoring_case(value, "false")) return false;
  // The error text is empty because the caller writes its own message naming the variable and the
  // value.
  return std::unexpected("");
}

}  // namespace

core::ErrorPtr config_error(std::string code, std::string message, core::ErrorPtr cause) {
  return std::make_shared<ClientError>(std::move(code), std::move(message), std::move(cause));
}

core::ErrorPtr config_text_error(std::string text) {
  return std::make_shared<core::TextError>(std::move(text));
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // Treating an empty value as unset lets AWS_REGION="" fall through to AWS_DEFAULT_REGION in
  // env_first.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool is_true_value(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::expected<StsEndpoints, std::string> parse_sts_endpoints(std::string_view value) {
  if (equals_ignoring_case(value, "legacy")) return StsEndpoints::Legacy;
  if (equals_ignoring_case(value, "regional")) return StsEndpoints::Regional;
  return std::unexpected("unable to resolve the value of STSRegionalEndpoint for " +
                         std::string(value));
}

std::expected<bool, std::string> parse_s3_us_east_1_endpoint(std::string_view value) {
  if (equals_ignoring_case(value, "legacy")) return false;
  if (equals_ignoring_case(value, "regional")) return true;
  return std::unexpected("unable to resolve the value of S3UsEast1RegionalEndpoint for " +
                         std::string(value));
}

std::expected<EnvConfig, core::ErrorPtr> load_env_config() {
  EnvConfig cfg;
  cfg.load_config = is_true_value(env_or_empty("AWS_SDK_LOAD_CONFIG"));

  Credentials creds;
  creds.access_key_id = env_first("AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  creds.secret_access_key = env_first("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  creds.session_token = env_or_empty("AWS_SESSION_TOKEN");
  // Credentials are kept only when both the key id and the secret are non-empty. A session token
  // alone leaves cfg.creds unset.
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) {
    cfg.creds = std::move(creds);
  }

  cfg.role_arn = env_or_empty("AWS_ROLE_ARN");
  cfg.role_session_name = env_or_empty("AWS_ROLE_SESSION_NAME");
  cfg.web_identity_token_file = env_or_empty("AWS_WEB_IDENTITY_TOKEN_FILE");

  // Assigned only when the variable is set, so the field otherwise keeps the default EnvConfig
  // gives it.
  if (auto v = env_value("AWS_CSM_ENABLED")) cfg.csm_enabled = is_true_value(*v);
  cfg.csm_host = env_or_empty("AWS_CSM_HOST");
  cfg.csm_port = env_or_empty("AWS_CSM_PORT");
  cfg.csm_client_id = env_or_empty("AWS_CSM_CLIENT_ID");

  // With AWS_SDK_LOAD_CONFIG unset, AWS_DEFAULT_REGION is ignored even when AWS_REGION is unset,
  // and region stays "".
  cfg.region = env_first("AWS_REGION", cfg.load_config ? "AWS_DEFAULT_REGION" : nullptr);
  cfg.profile = env_first("AWS_PROFILE", cfg.load_config ? "AWS_DEFAULT_PROFILE" : nullptr);

  if (auto v = env_value("AWS_ENABLE_ENDPOINT_DISCOVERY")) {
    // Any value but exactly "false" turns discovery on, so "FALSE" or "0" enable it.
    cfg.enable_endpoint_discovery = *v != "false";
  }

  cfg.shared_credentials_file = env_or_empty("AWS_SHARED_CREDENTIALS_FILE");
  if (cfg.shared_credentials_file.empty()) {
    cfg.shared_credentials_file = default_shared_path("credentials");
  }
  cfg.config_file = env_or_empty("AWS_CONFIG_FILE");
  if (cfg.config_file.empty()) cfg.config_file = default_shared_path("config");

  cfg.ca_bundle = env_or_empty("AWS_CA_BUNDLE");

  // The three parsed settings are checked in this order. The first bad value returns an error, and
  // the later ones are not examined.
  if (auto v = env_value("AWS_STS_REGIONAL_ENDPOINTS")) {
    auto parsed = parse_sts_endpoints(*v);
    if (!parsed) {
      return std::unexpected(env_fault(
          "failed to load, AWS_STS_REGIONAL_ENDPOINTS from env config, " + parsed.error()));
    }
    cfg.sts_regional_endpoints = *parsed;
  }
  if (auto v = env_value("AWS_S3_US_EAST_1_REGIONAL_ENDPOINT")) {
    auto parsed = parse_s3_us_east_1_endpoint(*v);
    if (!parsed) {
      return std::unexpected(env_fault(
          "failed to load, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT from env config, " + parsed.error()));
    }
    cfg.s3_us_east_1_regional_endpoint = *parsed;
  }
  if (auto v = env_value("AWS_S3_USE_ARN_REGION")) {
    auto parsed = parse_true_false(*v);
    if (!parsed) {
      return std::unexpected(
          env_fault("invalid value for environment variable, AWS_S3_USE_ARN_REGION=" + *v +
                    ", need true or false"));
    }
    cfg.s3_use_arn_region = *parsed;
  }
  return cfg;
}

void client_log(std::string_view message) { logger::print_to(STDOUT_FILENO, message); }

// Reads without a size bound. The error's flag is false for an open failure and true for a read
// failure. fstat serves only to reserve capacity, and its failure is ignored.
std::expected<std::string, FileError> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(FileError{false, "open " + path + ": " + std::strerror(errno)});
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FileError err{true, "read " + path + ": " + std::strerror(errno)};
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  // On failure, both pos and out are left unchanged, since they are written only after all digits
  // are accepted.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February are counted in the previous year, so each counted year ends with the leap
  // day. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 =
  // 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // Fields have fixed widths: the year must be four digits and the others two.
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // Each field is range-checked on its own, so the day is not checked against the month, and a
  // second of 60 is accepted.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine fraction digits count and the rest are dropped. Fewer digits are
      // scaled up: ".5" gives 500000000 ns.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    // "-05:30" gives -19800 seconds, which is subtracted below, so local times behind UTC move
    // later.
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Any text after the offset makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  // "1970-01-01T01:00:00+01:00" gives 0*86400 + 3600 - 3600 = 0, the epoch.
  std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_seconds;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace aws
