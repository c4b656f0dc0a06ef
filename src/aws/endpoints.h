// The built-in endpoint table: where a service lives in a region.
#pragma once

#include <string>
#include <string_view>

namespace aws {

// The HTTPS endpoint ("https://host") of `service` (its endpoint prefix, e.g.
// "states") in `region`. A region the table does not list takes the host
// pattern of the partition whose region names it matches, else that of the
// standard partition.
std::string regional_endpoint(std::string_view service, std::string_view region);

}  // namespace aws
