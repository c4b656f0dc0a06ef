// Absolute http:// and https:// addresses, as the AWS client's endpoints are
// given.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

// An absolute http:// or https:// address.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // the given port, else "80" or "443"
  std::string path;    // path and query as given; "/" when empty
  bool default_port = true;

  // Fails for anything but http:// and https:// with a host, and for an
  // address with user information. The error's text quotes `text` without its
  // user information, which may hold a password.
  static std::expected<Url, core::ErrorPtr> parse(std::string_view text);
  // The Host header's value: the host (bracketed when IPv6), with ":port"
  // unless the port is the scheme's default.
  std::string authority() const;
  // scheme://authority/path
  std::string text() const;
};

}  // namespace aws
