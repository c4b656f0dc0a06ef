/*
 * Builds a Session from the environment and the AWS shared files in a fixed order. The CA bundle
 * is read first, but only a failure to open it stops creation at once. Then come the shared files
 * and the chosen profile, the region, the endpoint overrides, one HTTP client and an STS client,
 * the credential source, and client-side monitoring. The bundle's read and content checks come
 * last. Each step returns its error straight away, so this order decides which fault a start with
 * several faults reports, while monitoring configuration faults are only logged.
 */
#include "aws/session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "aws/client_log.h"
#include "aws/credential_chain.h"
#include "aws/csm.h"
#include "aws/env_config.h"
#include "aws/error.h"
#include "aws/setting_file.h"
#include "aws/shared_files.h"
#include "aws/sts.h"

namespace aws {
namespace {

// Tags the message, and the cause when one is given, with the code LoadCustomCABundleError; the
// result can be returned as is from create_session.
std::unexpected<core::ErrorPtr> ca_bundle_error(std::string message,
                                                core::ErrorPtr cause = nullptr) {
  return core::fail_with<ClientError>("LoadCustomCABundleError", std::move(message),
                                      std::move(cause));
}

// True when `pem` holds at least one certificate that parses.
bool holds_certificate(const std::string& pem) {
  // The BIO reads the string's buffer in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  bool found = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any result other than 1 (the end of the text or a block that does not parse) ends the scan;
    // a certificate found earlier still counts.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Only CERTIFICATE blocks without PEM headers are parsed; any other block is freed and
    // skipped.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so a copy goes in and data stays fit for freeing.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        X509_free(cert);
        found = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (found) break;
  }
  // The last failed read leaves entries on the thread's OpenSSL error queue; clearing them keeps
  // later OpenSSL calls from seeing them.
  ERR_clear_error();
  BIO_free(bio);
  return found;
}

// Client-side monitoring as the environment, else the "aws_csm" profile, says.
struct CsmConfig {
  bool enabled = false;
  std::string host, port, client_id;
};

CsmConfig load_csm_config(const EnvConfig& env,
                          const std::expected<SharedFiles, core::ErrorPtr>& files) {
  // A set AWS_CSM_ENABLED decides alone, even when false; the aws_csm profile is asked only when
  // the variable is unset.
  if (env.csm_enabled) {
    if (!*env.csm_enabled) return {};
    return {true, env.csm_host, env.csm_port, env.csm_client_id};
  }
  auto profile = files ? load_profile(*files, "aws_csm", false) : std::unexpected(files.error());
  // A failed read of the shared files or of the profile is logged, monitoring stays off and
  // creation goes on.
  if (!profile) {
    client_log("ERROR: failed to load CSM configuration, " + profile.error()->text());
    return {};
  }
  // A missing aws_csm profile, or one without csm_enabled true, leaves monitoring off.
  if (!*profile || !(*profile)->csm_enabled.value_or(false)) return {};
  const SharedProfile& p = **profile;
  return {true, p.csm_host, p.csm_port, p.csm_client_id};
}

}  // namespace

std::expected<std::shared_ptr<Session>, core::ErrorPtr> create_session() {
  auto env = load_env_config();
  if (!env) return std::unexpected(env.error());

  // The bundle is read now; its read and content faults are reported in their
  // own turn, after the shared files and monitoring.
  std::optional<std::expected<std::string, std::shared_ptr<const FileError>>> ca_bundle;
  // An empty AWS_CA_BUNDLE counts as unset.
  if (!env->ca_bundle.empty()) {
    ca_bundle = read_setting_file(env->ca_bundle, kSettingFileLimit);
    // Only an open failure stops here; a read failure is kept and returned at the end, after
    // credential and monitoring faults.
    if (!*ca_bundle && ca_bundle->error()->step() == FileError::Step::Open) {
      return ca_bundle_error("failed to open custom CA bundle PEM file", ca_bundle->error());
    }
  }

  std::vector<std::string> paths;
  // The config file is read only with the switch on and comes first, so its parse faults are
  // reported before the credentials file's.
  if (env->load_config) paths.push_back(env->config_file);
  paths.push_back(env->shared_credentials_file);
  auto files = read_shared_files(paths);

  std::optional<SharedProfile> profile;
  const std::string profile_name = env->profile.empty() ? "default" : env->profile;
  auto loaded =
      files ? load_profile(*files, profile_name, env->load_config) : std::unexpected(files.error());
  if (loaded) {
    profile = std::move(*loaded);
  } else if (!(env->profile.empty() && !env->load_config && env->creds)) {
    return std::unexpected(loaded.error());
  }

  Settings s;
  // The environment's region wins; the profile's region counts only with the config switch on.
  if (!env->region.empty()) {
    s.region = env->region;
  } else if (env->load_config && profile && !profile->region.empty()) {
    s.region = profile->region;
  }
  s.endpoint_url_sfn = env_value("AWS_ENDPOINT_URL_SFN").value_or("");
  s.endpoint_url_sts = env_value("AWS_ENDPOINT_URL_STS").value_or("");
  s.endpoint_url = env_value("AWS_ENDPOINT_URL").value_or("");
  // The text is kept only when the read succeeded; a failed read is reported at the end.
  if (ca_bundle && *ca_bundle) s.ca_bundle_pem = **ca_bundle;

  StsEndpoints sts_mode = env->sts_regional_endpoints;
  // The environment's STS endpoint mode wins; the profile's mode applies only when the environment
  // leaves it Unset.
  if (sts_mode == StsEndpoints::Unset && profile) sts_mode = profile->sts_regional_endpoints;
  CredentialClients clients;
  // One HTTP client carrying the bundle's roots serves the STS client and the credential sources,
  // and is handed on through Settings.
  clients.http = std::make_shared<HttpClient>(HttpOptions{s.ca_bundle_pem});
  s.http = clients.http;
  // The override passed is AWS_ENDPOINT_URL_STS when set, else AWS_ENDPOINT_URL.
  clients.sts = std::make_shared<StsClient>(
      clients.http,
      sts_endpoint(s.region, sts_mode,
                   !s.endpoint_url_sts.empty() ? s.endpoint_url_sts : s.endpoint_url));

  auto credentials = resolve_credentials(*env, profile ? &*profile : nullptr, clients);
  if (!credentials) return std::unexpected(credentials.error());
  s.credentials = std::move(*credentials);

  // Monitoring is set up after the credentials, so a credential fault is reported before a bad
  // monitoring port.
  CsmConfig csm = load_csm_config(*env, files);
  if (csm.enabled) {
    client_log("Enabling CSM");
    auto monitor = open_udp_monitor(csm.client_id, csm_address(csm.host, csm.port));
    if (!monitor) return std::unexpected(monitor.error());
    s.monitor = std::move(*monitor);
  }

  // Bundle read and content faults come last: a folder given as AWS_CA_BUNDLE together with a bad
  // monitoring port reports the port.
  if (ca_bundle) {
    if (!*ca_bundle) {
      return ca_bundle_error("failed to read custom CA bundle PEM file", ca_bundle->error());
    }
    if (!holds_certificate(**ca_bundle)) {
      return ca_bundle_error("failed to load custom CA bundle PEM file");
    }
  }
  return std::make_shared<Session>(std::move(s));
}

}  // namespace aws
