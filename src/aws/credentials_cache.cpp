#include "aws/credentials_cache.h"

#include "aws/error.h"

namespace aws {
namespace {

bool usable(const Credentials& c) {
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
    // Wait for the fetch under way; the context's end wakes us as well. The
    // lock is let go before the subscription ends, since its callback takes it.
    lock.unlock();
    {
      auto wake = ctx->on_cancel([this] {
        std::lock_guard guard(mu_);
        cv_.notify_all();
      });
      std::unique_lock inner(mu_);
      while (fetching_ && !ctx->done()) {
        if (auto deadline = ctx->deadline()) {
          cv_.wait_until(inner, *deadline);
        } else {
          cv_.wait(inner);
        }
      }
    }
    lock.lock();
    if (fetching_ && ctx->done()) return std::unexpected(request_canceled(ctx->err()));
  }
  if (held_ && usable(*held_)) return *held_;
  if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));

  fetching_ = true;
  lock.unlock();
  auto fetched = provider_->retrieve(ctx);
  lock.lock();
  fetching_ = false;
  cv_.notify_all();
  if (!fetched) {
    if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
    return std::unexpected(fetched.error());
  }
  held_ = *fetched;
  return *fetched;
}

}  // namespace aws
