// Credentials and the sources that give them.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
  // When the credentials stop being valid; none for credentials that never expire.
  std::optional<std::chrono::system_clock::time_point> expires;
};

// One source of credentials (environment, profile, web identity, process,
// container endpoint, instance metadata, ...). retrieve() may wait on I/O,
// through the process's loop so that a task's thread serves other tasks
// meanwhile, and ends as soon as `ctx` does. Implementations are safe for
// concurrent use.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) = 0;
};

}  // namespace aws
