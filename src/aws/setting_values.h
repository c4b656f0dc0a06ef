// The values that settings take, read the same way from the environment and
// from the shared files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

// True for exactly "1", "t", "T", "TRUE", "true" and "True".
bool is_true_value(std::string_view value);

// Where credential requests to AWS STS go.
enum class StsEndpoints { Unset, Legacy, Regional };

// A value outside a setting's set: "unable to resolve the value of <setting>
// for <value>", where <setting> is the client's own name for the setting
// ("STSRegionalEndpoint", "S3UsEast1RegionalEndpoint").
class UnresolvedValueError final : public core::Error {
 public:
  UnresolvedValueError(std::string_view setting, std::string_view value)
      : setting_(setting), value_(value) {}
  std::string text() const override;
  const std::string& setting() const { return setting_; }
  const std::string& value() const { return value_; }

 private:
  std::string setting_;
  std::string value_;
};

// Reads "legacy" or "regional" in any case; anything else fails with an
// UnresolvedValueError for "STSRegionalEndpoint".
std::expected<StsEndpoints, core::ErrorPtr> parse_sts_endpoints(std::string_view value);

// Likewise for the S3 us-east-1 setting ("S3UsEast1RegionalEndpoint"), which
// this system reads but does not use: true for "regional".
std::expected<bool, core::ErrorPtr> parse_s3_us_east_1_endpoint(std::string_view value);

}  // namespace aws
