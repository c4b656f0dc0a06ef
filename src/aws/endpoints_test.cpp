// Where the services live: the built-in endpoint table and the STS endpoint rule.
#include "aws/endpoints.h"

#include <gtest/gtest.h>

#include "aws/sts.h"

namespace aws {
namespace {

// Listed regions of every partition, then unlisted ones: "ap-future-9" fits the standard pattern,
// "cn-west-7" the China pattern, "us-isob-west-5" only the "us-isob" pattern, and "moon-base-1"
// none, so it takes the first partition.
TEST(EndpointTest, PartitionsOfTheTable) {
  struct Case {
    const char* region;
    const char* endpoint;
  };
  const Case cases[] = {
      {"us-east-1", "https://states.us-east-1.amazonaws.com"},
      {"eu-west-3", "https://states.eu-west-3.amazonaws.com"},
      {"cn-north-1", "https://states.cn-north-1.amazonaws.com.cn"},
      {"us-gov-west-1", "https://states.us-gov-west-1.amazonaws.com"},
      {"us-iso-east-1", "https://states.us-iso-east-1.c2s.ic.gov"},
      {"us-isob-east-1", "https://states.us-isob-east-1.sc2s.sgov.gov"},
      {"eu-isoe-west-1", "https://states.eu-isoe-west-1.cloud.adc-e.uk"},
      {"us-isof-south-1", "https://states.us-isof-south-1.csp.hci.ic.gov"},
      // Not listed: the partition whose names match, else the first.
      {"ap-future-9", "https://states.ap-future-9.amazonaws.com"},
      {"cn-west-7", "https://states.cn-west-7.amazonaws.com.cn"},
      {"us-isob-west-5", "https://states.us-isob-west-5.sc2s.sgov.gov"},
      {"moon-base-1", "https://states.moon-base-1.amazonaws.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(regional_endpoint("states", c.region), c.endpoint);
}

// The cases expect: Unset and Legacy send us-west-2 to the global host signed for us-east-1,
// ap-east-1 stays regional even under Legacy, no region gives the global host, and an override URL
// is used as given while signing keeps the region.
TEST(StsEndpointTest, ByRegionAndSetting) {
  struct Case {
    std::optional<std::string> region;
    StsEndpoints mode;
    std::string override_url, url, signing;
  } cases[] = {
      {"us-west-2", StsEndpoints::Unset, "", "https://sts.amazonaws.com", "us-east-1"},
      {"us-west-2", StsEndpoints::Legacy, "", "https://sts.amazonaws.com", "us-east-1"},
      {"us-west-2", StsEndpoints::Regional, "", "https://sts.us-west-2.amazonaws.com", "us-west-2"},
      {"ap-east-1", StsEndpoints::Legacy, "", "https://sts.ap-east-1.amazonaws.com", "ap-east-1"},
      {std::nullopt, StsEndpoints::Regional, "", "https://sts.amazonaws.com", "us-east-1"},
      {"eu-west-1", StsEndpoints::Regional, "http://127.0.0.1:5/", "http://127.0.0.1:5/",
       "eu-west-1"},
  };
  for (const auto& c : cases) {
    auto e = sts_endpoint(c.region, c.mode, c.override_url);
    // The region (or "none") names the failing case in the message.
    EXPECT_EQ(e.url, c.url) << c.region.value_or("none");
    EXPECT_EQ(e.signing_region, c.signing) << c.region.value_or("none");
  }
}

}  // namespace
}  // namespace aws
