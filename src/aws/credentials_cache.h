// Credentials held between calls: fetched from the session's source when none
// are held, kept until they expire, dropped when the service says they expired.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "aws/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "core/loop.h"

namespace aws {

class CredentialsCache {
 public:
  // A null `provider` means no source is configured: every get() fails with
  // "NoCredentialProviders".
  explicit CredentialsCache(std::shared_ptr<CredentialsProvider> provider);

  // The held credentials, fetching them first when none are held or they have
  // expired. One fetch runs at a time: other callers wait for it (a task's
  // thread serves other tasks meanwhile), and a caller whose context ends
  // while it waits or fetches fails with "RequestCanceled" and the context's
  // text as cause. A failed fetch is not kept, so the next call tries again.
  // Held credentials are given without any system call. Safe for concurrent
  // use, by tasks and threads alike.
  std::expected<Credentials, core::ErrorPtr> get(const std::shared_ptr<core::Context>& ctx);

  // Drops the held credentials, so that the next get() fetches new ones.
  void expire();

 private:
  std::shared_ptr<CredentialsProvider> provider_;
  std::mutex mu_;
  core::loop::Condition fetch_ended_;
  std::optional<Credentials> held_;
  bool fetching_ = false;
};

}  // namespace aws
