/*
 * Keeps one copy of the credentials and calls the provider only when nothing usable is held. At
 * most one fetch runs at a time, and other callers wait on fetch_ended_ until it ends.
 */
#include "aws/credentials_cache.h"

#include "aws/error.h"

namespace aws {
namespace {

bool usable(const Credentials& c) {
  // Credentials without an expiry never go stale; others are usable only strictly before their
  // expiry time.
  return !c.expires || std::chrono::system_clock::now() < *c.expires;
}

}  // namespace

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> provider)
    : provider_(std::move(provider)) {}

void CredentialsCache::expire() {
  std::lock_guard lock(mu_);
  held_.reset();
}

std::expected<Credentials, core::ErrorPtr> CredentialsCache::get(
    const std::shared_ptr<core::Context>& ctx) {
  if (!provider_) return std::unexpected(no_credential_providers());
  std::unique_lock lock(mu_);
  while (fetching_ && !(held_ && usable(*held_))) {
    if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
    fetch_ended_.wait(lock, ctx);
  }
  if (held_ && usable(*held_)) return *held_;
  if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));

  fetching_ = true;
  // The lock is released during retrieve so that waiters can notice their own context ending. They
  // are woken after every fetch, whether it succeeded or failed.
  lock.unlock();
  auto fetched = provider_->retrieve(ctx);
  lock.lock();
  fetching_ = false;
  fetch_ended_.notify_all();
  if (!fetched) {
    if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
    return std::unexpected(fetched.error());
  }
  held_ = *fetched;
  return *fetched;
}

}  // namespace aws
