#include "aws/endpoints.h"

#include <algorithm>
#include <array>
#include <vector>

namespace aws {
namespace {

// A partition: its DNS suffix, the regions it lists, and the pattern of the
// region names it may hold besides: one of `prefixes`, a hyphen, a word of
// letters, digits or underscores, a hyphen and a number ("us-gov" "-" "west"
// "-" "1").
struct Partition {
  std::string_view name;
  std::string_view dns_suffix;
  // Tried in order; each prefix is followed by a hyphen in the region name.
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> regions;
};

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Example with "us-isob-west-5": prefix "us" leaves word "isob" and number "west-5", which holds a
// hyphen and fails; prefix "us-isob" leaves "west" and "5" and matches. This strictness is what
// keeps the standard partition's "us" from claiming every "us-…" region.
bool matches(const Partition& p, std::string_view region) {
  for (std::string_view prefix : p.prefixes) {
    // The region must be longer than the prefix and a hyphen, so "us-" alone never matches.
    if (region.size() <= prefix.size() + 1 || !region.starts_with(prefix) ||
        region[prefix.size()] != '-') {
      continue;
    }
    std::string_view rest = region.substr(prefix.size() + 1);
    auto dash = rest.find('-');
    // Skips an empty word (dash at 0), a missing second hyphen (npos) and an empty number (hyphen
    // last).
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) continue;
    std::string_view word = rest.substr(0, dash), number = rest.substr(dash + 1);
    if (std::all_of(word.begin(), word.end(), is_word) &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

// The standard partition comes first: it is the fallback for a region that
// matches no partition's pattern.
const std::vector<Partition>& partitions() {
  // Built once, on the first call; the language makes that initialization thread-safe.
  static const std::vector<Partition> table = {
      {"aws",
       "amazonaws.com",
       {"us", "eu", "ap", "sa", "ca", "me", "af", "il", "mx"},
       {"af-south-1",     "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
        "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
        "ap-southeast-4", "ap-southeast-5", "ap-southeast-7", "ca-central-1",   "ca-west-1",
        "eu-central-1",   "eu-central-2",   "eu-north-1",     "eu-south-1",     "eu-south-2",
        "eu-west-1",      "eu-west-2",      "eu-west-3",      "il-central-1",   "me-central-1",
        "me-south-1",     "mx-central-1",   "sa-east-1",      "us-east-1",      "us-east-2",
        "us-west-1",      "us-west-2"}},
      {"aws-cn", "amazonaws.com.cn", {"cn"}, {"cn-north-1", "cn-northwest-1"}},
      {"aws-us-gov", "amazonaws.com", {"us-gov"}, {"us-gov-east-1", "us-gov-west-1"}},
      {"aws-iso", "c2s.ic.gov", {"us-iso"}, {"us-iso-east-1", "us-iso-west-1"}},
      {"aws-iso-b", "sc2s.sgov.gov", {"us-isob"}, {"us-isob-east-1"}},
      {"aws-iso-e", "cloud.adc-e.uk", {"eu-isoe"}, {"eu-isoe-west-1"}},
      {"aws-iso-f", "csp.hci.ic.gov", {"us-isof"}, {"us-isof-east-1", "us-isof-south-1"}},
  };
  return table;
}

const Partition& partition_of(std::string_view region) {
  const auto& table = partitions();
  for (const auto& p : table) {
    // An exact listing wins over every pattern.
    if (std::find(p.regions.begin(), p.regions.end(), region) != p.regions.end()) return p;
  }
  // Patterns are tried in table order, so the first partition whose pattern fits is chosen.
  for (const auto& p : table) {
    if (matches(p, region)) return p;
  }
  // Example: "moon-base-1" starts with no partition's prefix and lands here.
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
