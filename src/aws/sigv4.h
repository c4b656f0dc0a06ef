// AWS Signature Version 4 (HMAC-SHA256, the Authorization header form).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/http.h"

namespace aws::sigv4 {

struct Request {
  std::string_view method;
  std::string_view path;   // as sent, not yet percent-encoded; not normalised
  std::string_view query;  // the text after "?", may be empty
  // Every header here is signed: names in any case, repeated names joined in
  // order; Host must be among them.
  const Headers* headers = nullptr;
  std::string_view payload_hash;  // hex SHA-256 of the body
};

struct Scope {
  std::string_view region;
  std::string_view service;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;  // the Authorization header's value
};

// Signs `request` at `time`. Pure; safe for concurrent use.
Signature sign(const Request& request, const Credentials& credentials, const Scope& scope,
               std::chrono::system_clock::time_point time);

// "YYYYMMDDTHHMMSSZ" in UTC, the X-Amz-Date form.
std::string amz_date(std::chrono::system_clock::time_point time);

// Appends `text` percent-encoded as Signature Version 4 encodes paths and
// query values: every byte but A to Z, a to z, 0 to 9, "-", ".", "_", "~"
// (and "/" when `keep_slash`) as "%" and two upper-case hexadecimal digits.
void append_encoded(std::string& out, std::string_view text, bool keep_slash);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace aws::sigv4
