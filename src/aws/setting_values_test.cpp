// Setting values and the texts of the faults they give, without the process
// environment.
#include "aws/setting_values.h"

#include <gtest/gtest.h>

#include "aws/env_config.h"

namespace aws {
namespace {

// The match is exact: "tRUE", a leading space and the empty string are all false.
TEST(SettingValuesTest, SwitchIsOnForExactlySixValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(is_true_value(v)) << v;
  for (const char* v : {"yes", "on", "tRUE", "2", " true", ""}) EXPECT_FALSE(is_true_value(v)) << v;
}

// Case is ignored, but surrounding spaces are not trimmed, so " legacy" and "regional " fail just
// like "global".
TEST(SettingValuesTest, RegionalEndpointValuesInAnyCase) {
  struct Case {
    const char* value;
    StsEndpoints sts;
    bool s3_regional;
  } cases[] = {{"legacy", StsEndpoints::Legacy, false},
               {"LEGACY", StsEndpoints::Legacy, false},
               {"Regional", StsEndpoints::Regional, true},
               {"rEgIoNaL", StsEndpoints::Regional, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_sts_endpoints(c.value).value(), c.sts) << c.value;
    EXPECT_EQ(parse_s3_us_east_1_endpoint(c.value).value(), c.s3_regional) << c.value;
  }
  // Each bad value is appended to the error text unchanged, so the empty value leaves the text
  // ending in "for ".
  for (const char* bad : {"global", "", " legacy", "regional "}) {
    auto sts = parse_sts_endpoints(bad);
    ASSERT_FALSE(sts) << bad;
    EXPECT_EQ(sts.error()->text(),
              std::string("unable to resolve the value of STSRegionalEndpoint for ") + bad);
    auto s3 = parse_s3_us_east_1_endpoint(bad);
    ASSERT_FALSE(s3) << bad;
    EXPECT_EQ(s3.error()->text(),
              std::string("unable to resolve the value of S3UsEast1RegionalEndpoint for ") + bad);
  }
}

// This flag takes only true or false, in any case. So "1", which is_true_value accepts, fails
// here, and the text repeats the name and the value.
TEST(SettingValuesTest, FlagIsTrueOrFalseInAnyCase) {
  EXPECT_TRUE(parse_env_flag("AWS_S3_USE_ARN_REGION", "TRUE").value());
  EXPECT_FALSE(parse_env_flag("AWS_S3_USE_ARN_REGION", "False").value());
  auto bad = parse_env_flag("AWS_S3_USE_ARN_REGION", "1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->text(),
            "invalid value for environment variable, AWS_S3_USE_ARN_REGION=1, need true or false");
}

// The error from parsing "x" is wrapped in an EnvValueError and then in an EnvConfigError. The
// final text joins each layer's words with ", ", and kind() reports the outer type.
TEST(SettingValuesTest, EnvironmentFaultTextsAreMadeOfTheirParts) {
  auto value = parse_sts_endpoints("x");
  ASSERT_FALSE(value);
  EnvConfigError fault(
      core::make_error<EnvValueError>("AWS_STS_REGIONAL_ENDPOINTS", value.error()));
  EXPECT_EQ(fault.text(),
            "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from "
            "env config, unable to resolve the value of STSRegionalEndpoint for x");
  EXPECT_EQ(fault.kind(), "EnvConfigError");
}

}  // namespace
}  // namespace aws
