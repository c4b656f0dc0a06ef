/*
 * Parses the values that settings may take. is_true_value matches six exact spellings, with no
 * case folding or trimming. The two endpoint parsers compare against "legacy" and "regional"
 * ignoring case.
 */
#include "aws/setting_values.h"

#include "core/ascii.h"

namespace aws {

using core::ascii::iequals;

std::string UnresolvedValueError::text() const {
  return "unable to resolve the value of " + setting_ + " for " + value_;
}

bool is_true_value(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::expected<StsEndpoints, core::ErrorPtr> parse_sts_endpoints(std::string_view value) {
  if (iequals(value, "legacy")) return StsEndpoints::Legacy;
  if (iequals(value, "regional")) return StsEndpoints::Regional;
  // Any other value, including an empty one, fails with an error that names the setting and
  // repeats the value as given.
  return core::fail_with<UnresolvedValueError>("STSRegionalEndpoint", value);
}

std::expected<bool, core::ErrorPtr> parse_s3_us_east_1_endpoint(std::string_view value) {
  if (iequals(value, "legacy")) return false;
  if (iequals(value, "regional")) return true;
  return core::fail_with<UnresolvedValueError>("S3UsEast1RegionalEndpoint", value);
}

}  // namespace aws
