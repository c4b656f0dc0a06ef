#include "aws/session.h"

#include <cstdlib>

namespace aws {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials creds) : creds_(std::move(creds)) {}
  std::expected<Credentials, lambda::ErrorPtr> retrieve(
      const std::shared_ptr<lambda::Context>&) override {
    return creds_;
  }

 private:
  Credentials creds_;
};

}  // namespace

std::expected<std::shared_ptr<Session>, lambda::ErrorPtr> create_session() {
  Settings s;
  if (auto region = env("AWS_REGION"); !region.empty()) s.region = region;
  Credentials creds{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"),
                    env("AWS_SESSION_TOKEN"), std::nullopt};
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) {
    s.credentials = std::make_shared<StaticProvider>(std::move(creds));
  }
  s.endpoint_url_sfn = env("AWS_ENDPOINT_URL_SFN");
  s.endpoint_url_sts = env("AWS_ENDPOINT_URL_STS");
  s.endpoint_url = env("AWS_ENDPOINT_URL");
  return std::make_shared<Session>(std::move(s));
}

}  // namespace aws
