#include "aws/endpoints.h"

#include <algorithm>
#include <array>
#include <regex>
#include <vector>

namespace aws {
namespace {

struct Partition {
  std::string_view name;
  std::string_view dns_suffix;
  std::string_view region_pattern;
  std::vector<std::string_view> regions;
};

// The standard partition comes first: it is the fallback for a region that
// matches no partition's pattern.
const std::vector<Partition>& partitions() {
  static const std::vector<Partition> table = {
      {"aws",
       "amazonaws.com",
       R"(^(us|eu|ap|sa|ca|me|af|il|mx)\-\w+\-\d+$)",
       {"af-south-1",     "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
        "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
        "ap-southeast-4", "ap-southeast-5", "ap-southeast-7", "ca-central-1",   "ca-west-1",
        "eu-central-1",   "eu-central-2",   "eu-north-1",     "eu-south-1",     "eu-south-2",
        "eu-west-1",      "eu-west-2",      "eu-west-3",      "il-central-1",   "me-central-1",
        "me-south-1",     "mx-central-1",   "sa-east-1",      "us-east-1",      "us-east-2",
        "us-west-1",      "us-west-2"}},
      {"aws-cn", "amazonaws.com.cn", R"(^cn\-\w+\-\d+$)", {"cn-north-1", "cn-northwest-1"}},
      {"aws-us-gov", "amazonaws.com", R"(^us\-gov\-\w+\-\d+$)", {"us-gov-east-1", "us-gov-west-1"}},
      {"aws-iso", "c2s.ic.gov", R"(^us\-iso\-\w+\-\d+$)", {"us-iso-east-1", "us-iso-west-1"}},
      {"aws-iso-b", "sc2s.sgov.gov", R"(^us\-isob\-\w+\-\d+$)", {"us-isob-east-1"}},
      {"aws-iso-e", "cloud.adc-e.uk", R"(^eu\-isoe\-\w+\-\d+$)", {"eu-isoe-west-1"}},
      {"aws-iso-f",
       "csp.hci.ic.gov",
       R"(^us\-isof\-\w+\-\d+$)",
       {"us-isof-east-1", "us-isof-south-1"}},
  };
  return table;
}

const Partition& partition_of(std::string_view region) {
  const auto& table = partitions();
  for (const auto& p : table) {
    if (std::find(p.regions.begin(), p.regions.end(), region) != p.regions.end()) return p;
  }
  const std::string text(region);
  for (const auto& p : table) {
    if (std::regex_match(text, std::regex(std::string(p.region_pattern)))) return p;
  }
  return table.front();
}

}  // namespace

std::string regional_endpoint(std::string_view service, std::string_view region) {
  const Partition& p = partition_of(region);
  std::string out = "https://";
  out += service;
  out += '.';
  out += region;
  out += '.';
  out += p.dns_suffix;
  return out;
}

}  // namespace aws
