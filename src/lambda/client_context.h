// The client context that an invocation may carry (from a mobile SDK). The
// runtime reads it before the payload, so that an unreadable one fails the
// invocation; nothing else uses it.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"

namespace lambda {

struct ClientApplication {
  std::string installation_id;
  std::string app_title;
  std::string app_version_code;
  std::string app_package_name;

  static constexpr std::string_view type_name = "ClientApplication";
  static constexpr auto fields =
      std::tuple{json::field("installation_id", &ClientApplication::installation_id),
                 json::field("app_title", &ClientApplication::app_title),
                 json::field("app_version_code", &ClientApplication::app_version_code),
                 json::field("app_package_name", &ClientApplication::app_package_name)};
};

struct ClientContext {
  ClientApplication Client;
  std::optional<json::StringMap> env;
  std::optional<json::StringMap> custom;

  static constexpr std::string_view type_name = "ClientContext";
  static constexpr auto fields = std::tuple{json::field("Client", &ClientContext::Client),
                                            json::field("env", &ClientContext::env),
                                            json::field("custom", &ClientContext::custom)};
};

}  // namespace lambda
