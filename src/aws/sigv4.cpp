/*
 * Signs HTTP requests with AWS Signature Version 4. sign lower-cases, trims and joins the
 * request's headers, then builds the canonical request from the method, the encoded path, the
 * sorted query, the headers and the payload hash. It hashes that into the string to sign and takes
 * an HMAC of it with a key derived from the secret, date, region and service. Every SHA-256 runs
 * through one thread_local context. The derived signing key and the last date text are each cached
 * per thread, so the threads share no mutable state.
 */
#include "aws/sigv4.h"

// The SHA-256 primitive itself: the EVP interface would first set up
// OpenSSL's library context, providers and configuration file, which only TLS
// needs, on the first signature of every cold start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>
#include <vector>

#include "core/ascii.h"

namespace aws::sigv4 {
namespace {

using core::ascii::hex_value;
using core::ascii::kHexLower;
using core::ascii::kHexUpper;
using core::ascii::lowered;

using Digest = std::array<unsigned char, 32>;

// Two lower-case hex digits per byte, high nibble first, so a 32-byte digest gives 64 characters.
std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexLower[data[i] >> 4];
    out[2 * i + 1] = kHexLower[data[i] & 0xF];
  }
  return out;
}

// SHA-256 through one context per thread.
class Sha256 {
 public:
  // start must open every use, since one context per thread serves every hash; hmac calls it again
  // before each of its two passes.
  Sha256& start() {
    SHA256_Init(&ctx_);
    return *this;
  }
  Sha256& add(std::string_view data) {
    SHA256_Update(&ctx_, data.data(), data.size());
    return *this;
  }
  Digest finish() {
    Digest out{};
    SHA256_Final(out.data(), &ctx_);
    return out;
  }
  // With a single hasher per thread, one hash must be finished before the next is started; hmac
  // and signing_key only ever run their hashes one after another.
  static Sha256& local() {
    thread_local Sha256 hasher;
    return hasher;
  }

 private:
  SHA256_CTX ctx_{};
};

// Lets a raw digest serve as the key or message of the next hmac in the chain without converting
// it to a std::string.
std::string_view view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// HMAC-SHA256 (RFC 2104) over the digest above.
Digest hmac(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<char, kBlock> inner{}, outer{};
  Digest hashed_key;
  // A key longer than the 64-byte block is first replaced by its digest; a shorter key is padded
  // with zero bytes by the loop below. Here the keys are "AWS4" plus the secret and then 32-byte
  // digests, so only a secret over 60 bytes takes this branch.
  if (key.size() > kBlock) {
    hashed_key = Sha256::local().start().add(key).finish();
    key = view(hashed_key);
  }
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char k = i < key.size() ? key[i] : 0;
    inner[i] = static_cast<char>(k ^ 0x36);
    outer[i] = static_cast<char>(k ^ 0x5c);
  }
  Sha256& h = Sha256::local();
  // inner_hash is taken out as a value before h is restarted for the outer pass, because both
  // passes use the same thread_local context.
  const Digest inner_hash = h.start().add({inner.data(), kBlock}).add(data).finish();
  return h.start().add({outer.data(), kBlock}).add(view(inner_hash)).finish();
}

// The signing key of a day, region and service; the last one made is kept
// per thread, since it changes only once a day.
Digest signing_key(const std::string& secret, std::string_view date, std::string_view region,
                   std::string_view service) {
  struct Kept {
    std::string secret, date, region, service;
    Digest key{};
  };
  // The four chained HMACs (date, then region, then service, then the fixed "aws4_request") are
  // redone only when one of the four inputs differs from the previous call on this thread.
  thread_local Kept kept;
  if (kept.secret != secret || kept.date != date || kept.region != region ||
      kept.service != service) {
    const Digest k_date = hmac("AWS4" + secret, date);
    const Digest k_region = hmac(view(k_date), region);
    const Digest k_service = hmac(view(k_region), service);
    kept.key = hmac(view(k_service), "aws4_request");
    kept.secret = secret;
    kept.date = date;
    kept.region = region;
    kept.service = service;
  }
  return kept.key;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" is decoded only when two more characters follow it and both are hex digits. Otherwise
    // it is copied as it is, so "a%2Fb" becomes "a/b" while "%zz" and a trailing "%4" stay
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Each "&"-separated pair is decoded and then re-encoded with "/" encoded too, so "a%2fb" and
// "a/b" both become "a%2Fb". Empty parts are dropped, a part without "=" gets an empty value, and
// pairs sort by encoded key, then by value.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key, value;
    append_encoded(key, percent_decoded(part.substr(0, eq)), false);
    if (eq != std::string_view::npos)
      append_encoded(value, percent_decoded(part.substr(eq + 1)), false);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

// The value with leading and trailing blanks removed and inner runs of
// blanks, tabs and line breaks made one blank.
std::string trimmed(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // blank is set only after something has been written, so a leading run adds no space. A
      // trailing run is dropped because nothing follows to emit its space: "  a \t b  " becomes "a
      // b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Each byte is taken as unsigned so that bytes at 0x80 and above index kHexUpper correctly; 0xC3
// becomes "%C3".
void append_encoded(std::string& out, std::string_view text, bool keep_slash) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
}

std::string sha256_hex(std::string_view data) {
  const Digest digest = Sha256::local().start().add(data).finish();
  return hex(digest.data(), digest.size());
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  // The text of the last second asked for, kept per thread: a request asks
  // twice (its header, its signature), and most requests share a second.
  struct Kept {
    std::time_t second = 0;
    bool set = false;
    char text[32];
  };
  thread_local Kept kept;
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  // The set flag covers the first call, where kept.second holds no real value yet.
  if (!kept.set || kept.second != t) {
    std::tm utc{};
    // gmtime_r fills the local tm, which is then formatted into this thread's cached text.
    gmtime_r(&t, &utc);
    std::strftime(kept.text, sizeof kept.text, "%Y%m%dT%H%M%SZ", &utc);
    kept.second = t;
    kept.set = true;
  }
  return kept.text;
}

Signature sign(const Request& request, const Credentials& credentials, const Scope& scope,
               std::chrono::system_clock::time_point time) {
  const std::string date_time = amz_date(time);
  // The first eight characters of "YYYYMMDDTHHMMSSZ" are the day used in the credential scope and
  // the signing key.
  const std::string_view date = std::string_view(date_time).substr(0, 8);

  // Headers by lower-case name, values of repeated names joined in order.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers->size());
  for (const auto& [name, value] : *request.headers) {
    std::string key = lowered(name);
    // The linear search keeps the first place of each lower-cased name. A later header of the same
    // name appends ",value" there, so repeated values keep the order in which they were given.
    auto it =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
    if (it == headers.end()) {
      headers.emplace_back(std::move(key), trimmed(value));
    } else {
      it->second += ',';
      it->second += trimmed(value);
    }
  }
  // Sorting by name gives the order used by both the canonical header lines and SignedHeaders.
  std::sort(headers.begin(), headers.end());

  Signature s;
  std::string& c = s.canonical_request;
  c.reserve(512);
  c += request.method;
  c += '\n';
  // An empty path is signed as "/". The path is encoded with its slashes kept and is not
  // normalised.
  append_encoded(c, request.path.empty() ? std::string_view("/") : request.path, true);
  c += '\n';
  c += canonical_query(request.query);
  c += '\n';
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    c += name;
    c += ':';
    c += value;
    c += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // Each header line already ends in a line feed, so this one leaves an empty line before the
  // signed header list.
  c += '\n';
  c += signed_headers;
  c += '\n';
  c += request.payload_hash;

  std::string credential_scope;
  credential_scope.reserve(64);
  credential_scope += date;
  credential_scope += '/';
  credential_scope += scope.region;
  credential_scope += '/';
  credential_scope += scope.service;
  credential_scope += "/aws4_request";

  s.string_to_sign.reserve(128);
  s.string_to_sign += "AWS4-HMAC-SHA256\n";
  s.string_to_sign += date_time;
  s.string_to_sign += '\n';
  s.string_to_sign += credential_scope;
  s.string_to_sign += '\n';
  s.string_to_sign += sha256_hex(s.canonical_request);

  // The key comes from the per-thread cache, so requests on one thread with the same secret, day,
  // region and service skip the four derivation HMACs.
  const Digest k_signing =
      signing_key(credentials.secret_access_key, date, scope.region, scope.service);
  const Digest signature = hmac(view(k_signing), s.string_to_sign);

  std::string& a = s.authorization;
  a.reserve(200 + credentials.access_key_id.size() + signed_headers.size());
  a += "AWS4-HMAC-SHA256 Credential=";
  a += credentials.access_key_id;
  a += '/';
  a += credential_scope;
  a += ", SignedHeaders=";
  a += signed_headers;
  a += ", Signature=";
  a += hex(signature.data(), signature.size());
  return s;
}

}  // namespace aws::sigv4
