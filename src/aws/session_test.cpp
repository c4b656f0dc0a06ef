// Session creation: what it reads, the source it fixes, and its faults.
#include "aws/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "aws/assume_role.h"
#include "aws/container_credentials.h"
#include "aws/credential_chain.h"
#include "aws/instance_metadata.h"
#include "aws/process_credentials.h"
#include "log/log_testing.h"

namespace aws {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Every variable session creation may read; each test starts with none set.
constexpr const char* kVariables[] = {"AWS_SDK_LOAD_CONFIG",
                                      "AWS_ACCESS_KEY_ID",
                                      "AWS_ACCESS_KEY",
                                      "AWS_SECRET_ACCESS_KEY",
                                      "AWS_SECRET_KEY",
                                      "AWS_SESSION_TOKEN",
                                      "AWS_ROLE_ARN",
                                      "AWS_ROLE_SESSION_NAME",
                                      "AWS_WEB_IDENTITY_TOKEN_FILE",
                                      "AWS_CSM_ENABLED",
                                      "AWS_CSM_HOST",
                                      "AWS_CSM_PORT",
                                      "AWS_CSM_CLIENT_ID",
                                      "AWS_REGION",
                                      "AWS_DEFAULT_REGION",
                                      "AWS_PROFILE",
                                      "AWS_DEFAULT_PROFILE",
                                      "AWS_ENABLE_ENDPOINT_DISCOVERY",
                                      "AWS_SHARED_CREDENTIALS_FILE",
                                      "AWS_CONFIG_FILE",
                                      "AWS_CA_BUNDLE",
                                      "AWS_STS_REGIONAL_ENDPOINTS",
                                      "AWS_S3_US_EAST_1_REGIONAL_ENDPOINT",
                                      "AWS_S3_USE_ARN_REGION",
                                      "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                      "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                      "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                                      "AWS_EC2_METADATA_DISABLED",
                                      "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                      "AWS_ENDPOINT_URL",
                                      "AWS_ENDPOINT_URL_STS",
                                      "AWS_ENDPOINT_URL_SFN",
                                      "HOME"};

// A clean environment with HOME at a fresh folder; restored afterwards.
class SessionTest : public ::testing::Test {
 protected:
  // Saves and unsets every listed variable, so each test starts from a known environment whatever
  // the shell has set.
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/session_test.XXXXXX";
    home_ = ::mkdtemp(pattern);
    // The .aws folder exists from the start so the helpers can write config and credentials into
    // it; instance metadata is switched off just below so that no test reaches for a metadata
    // service.
    fs::create_directories(home_ / ".aws");
    set("HOME", home_.string());
    set("AWS_EC2_METADATA_DISABLED", "true");
  }
  // Every listed variable is unset before the saved ones are restored, so a value a test set does
  // not leak into the next test.
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(home_);
  }

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  std::string config_path() const { return (home_ / ".aws/config").string(); }
  std::string credentials_path() const { return (home_ / ".aws/credentials").string(); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // create_session reads it.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  void config(const std::string& text) { write(config_path(), text); }
  void credentials(const std::string& text) { write(credentials_path(), text); }

  // Creates the session, expecting success.
  std::shared_ptr<Session> session() {
    auto s = create_session();
    // On failure the error's text is printed beside the failed expectation.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error()->text());
    return s ? *s : nullptr;
  }
  // Creates the session, expecting failure, and gives the error's text.
  std::string fault() {
    auto s = create_session();
    EXPECT_FALSE(s.has_value());
    // An empty text means creation succeeded, which the expectation above has already flagged.
    return s ? "" : s.error()->text();
  }
  // The credential source fixed at creation, or null when the session could not be made.
  std::shared_ptr<CredentialsProvider> source() {
    auto s = session();
    return s ? s->settings().credentials : nullptr;
  }

  // The fresh folder that HOME points at, removed with all its content in TearDown.
  fs::path home_;
  // Values the listed variables held before the test, keyed by name.
  std::map<std::string, std::string> saved_;
};

// A context that never ends, for credential fetches.
std::shared_ptr<core::Context> bg() { return core::Context::background(); }

// ---- Start-up faults, each named after its cause, with its exact text ----

struct FaultCase {
  // Also the test's name in listings and in the instantiated suite.
  const char* name;
  // Set before creation; a "{HOME}" in a value is replaced by the home folder.
  std::map<std::string, std::string> env;
  std::string config;       // written to ~/.aws/config when not empty
  std::string credentials;  // written to ~/.aws/credentials when not empty
  std::string expected;     // "{HOME}" stands for the home folder
};

// Test listings name a case by its name alone.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Each case runs in a fresh SessionTest, so the environment and the home folder are reset between
// cases.
class FaultTable : public SessionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, StopsStartUpWithItsText) {
  const FaultCase& c = GetParam();
  for (auto& [name, value] : c.env) {
    std::string v = value;
    // Only the first "{HOME}" in a value is replaced; no value in the table holds two.
    if (auto at = v.find("{HOME}"); at != std::string::npos) v.replace(at, 6, home_.string());
    set(name.c_str(), v);
  }
  if (!c.config.empty()) config(c.config);
  if (!c.credentials.empty()) credentials(c.credentials);
  std::string expected = c.expected;
  // Each occurrence in the expected text is replaced, searching again from the start after every
  // replacement.
  for (auto at = expected.find("{HOME}"); at != std::string::npos; at = expected.find("{HOME}")) {
    expected.replace(at, 6, home_.string());
  }
  // Installed so the lines that creation logs are captured; their text is not checked here.
  logger::testing::LogSink sink;
  std::string text = fault();
  // Compared in full: the code, the message and each "caused by" line.
  EXPECT_EQ(text, expected);
}

// Turns the config switch on by adding AWS_SDK_LOAD_CONFIG=1 to the given variables.
std::map<std::string, std::string> on(std::map<std::string, std::string> env) {
  env["AWS_SDK_LOAD_CONFIG"] = "1";
  return env;
}

// Cases holding more than one fault show which one is reported first: environment values before
// the bundle's open fault, the bundle's open fault before the shared files, the config file before
// the credentials file, credential faults before monitoring, and monitoring before the bundle's
// read fault. With the switch off a broken config file is never read, so the credentials file's
// fault is reported instead.
const FaultCase kFaults[] = {
    {"sts_regional_endpoints_value",
     {{"AWS_STS_REGIONAL_ENDPOINTS", "global"}},
     "",
     "",
     "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from env "
     "config, unable to resolve the value of STSRegionalEndpoint for global"},
    {"environment_values_checked_in_order",
     {{"AWS_STS_REGIONAL_ENDPOINTS", "x"},
      {"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "y"},
      {"AWS_S3_USE_ARN_REGION", "1"},
      {"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}},
     "",
     "",
     "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from env "
     "config, unable to resolve the value of STSRegionalEndpoint for x"},
    {"s3_us_east_1_regional_endpoint_value",
     {{"AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "y"}, {"AWS_S3_USE_ARN_REGION", "1"}},
     "",
     "",
     "failed to load environment config, failed to load, AWS_S3_US_EAST_1_REGIONAL_ENDPOINT from "
     "env config, unable to resolve the value of S3UsEast1RegionalEndpoint for y"},
    {"s3_use_arn_region_not_true_or_false",
     {{"AWS_S3_USE_ARN_REGION", "1"}, {"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}},
     "",
     "",
     "failed to load environment config, invalid value for environment variable, "
     "AWS_S3_USE_ARN_REGION=1, need true or false"},
    {"ca_bundle_cannot_be_opened",
     {{"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}},
     "",
     "[default]\nbroken\n",
     "LoadCustomCABundleError: failed to open custom CA bundle PEM file\ncaused by: open "
     "/nonexistent/ca.pem: No such file or directory"},
    {"credentials_file_unparsable",
     {},
     "",
     "[default]\naws_access_key_id = AKID\nnot a setting\n",
     "SharedConfigLoadError: failed to load config file, {HOME}/.aws/credentials\ncaused by: "
     "line 3: expected a section header or \"key = value\""},
    {"config_file_parsed_first", on({}), "[default\n", "= x\n",
     "SharedConfigLoadError: failed to load config file, {HOME}/.aws/config\ncaused by: line 1: "
     "unclosed section header"},
    {"config_file_ignored_with_switch_off",
     {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/tmp/token"}},
     "[default\n",
     "key before section\n",
     "SharedConfigLoadError: failed to load config file, {HOME}/.aws/credentials\ncaused by: "
     "line 1: setting outside of a section"},
    {"profile_sts_regional_endpoints_value", on({}),
     "[default]\nsts_regional_endpoints = sometimes\n", "",
     "failed to load sts_regional_endpoints from shared config, {HOME}/.aws/config, unable to "
     "resolve the value of STSRegionalEndpoint for sometimes"},
    {"profile_s3_us_east_1_regional_endpoint_value", on({{"AWS_PROFILE", "p"}}),
     "[profile p]\ns3_us_east_1_regional_endpoint = nope\n", "",
     "failed to load s3_us_east_1_regional_endpoint from shared config, {HOME}/.aws/config, "
     "unable to resolve the value of S3UsEast1RegionalEndpoint for nope"},
    {"source_profile_without_role_arn", on({{"AWS_PROFILE", "p"}}),
     "[profile p]\nsource_profile = base\ncredential_source = Environment\n",
     "[base]\naws_access_key_id = A\naws_secret_access_key = S\n",
     "CredentialRequiresARNError: credential type source_profile requires role_arn, profile p"},
    {"profile_web_identity_with_switch_off",
     {},
     "",
     "[default]\nweb_identity_token_file = /tmp/t\nrole_arn = arn:aws:iam::1:role/r\n",
     "CredentialRequiresARNError: credential type web_identity_token_file requires role_arn, "
     "profile default"},
    {"conflicting_credential_keys", on({}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_process = /bin/true\n"
     "web_identity_token_file = /tmp/t\n",
     "", "SharedConfigErr: only source profile or credential source can be specified, not both"},
    {"source_profile_in_no_file", on({}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = nowhere\n", "",
     "SharedConfigAssumeRoleError: failed to load assume role for arn:aws:iam::1:role/r, source "
     "profile nowhere has no shared credentials"},
    {"source_profile_without_credentials", on({}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n[profile base]\n"
     "region = us-east-1\n",
     "",
     "SharedConfigAssumeRoleError: failed to load assume role for arn:aws:iam::1:role/r, source "
     "profile base has no shared credentials"},
    {"web_identity_token_without_role_arn",
     {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/tmp/token"},
      {"AWS_CSM_ENABLED", "true"},
      {"AWS_CSM_PORT", "99999"}},
     "",
     "",
     "WebIdentityErr: role ARN is not set"},
    {"credential_source_unknown_value", on({}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = environment\n", "",
     "SharedConfigErr: credential source values must be EcsContainer, Ec2InstanceMetadata, or "
     "Environment"},
    {"ecs_container_without_relative_uri",
     on({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/"}}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = EcsContainer\n", "",
     "SharedConfigErr: EcsContainer was specified as the credential_source, but "
     "'AWS_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set"},
    {"role_with_mfa_serial", on({{"AWS_CSM_ENABLED", "true"}, {"AWS_CSM_PORT", "99999"}}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
     "mfa_serial = arn:aws:iam::1:mfa/me\n",
     "[base]\naws_access_key_id = A\naws_secret_access_key = S\n",
     "AssumeRoleTokenProviderNotSetError: assume role with MFA enabled, but no MFA token provider "
     "is set"},
    {"source_role_with_mfa_serial", on({}),
     "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = mid\n[profile mid]\n"
     "role_arn = arn:aws:iam::1:role/m\nsource_profile = base\nmfa_serial = "
     "arn:aws:iam::1:mfa/me\n",
     "[base]\naws_access_key_id = A\naws_secret_access_key = S\n",
     "AssumeRoleTokenProviderNotSetError: assume role with MFA enabled, but no MFA token provider "
     "is set"},
    {"monitoring_port_invalid",
     {{"AWS_CSM_ENABLED", "true"}, {"AWS_CSM_PORT", "99999"}, {"AWS_CA_BUNDLE", "{HOME}"}},
     "",
     "",
     "UDPError: Could not connect\ncaused by: dial udp 127.0.0.1:99999: invalid port"},
    {"monitoring_profile_port_unknown",
     {},
     "",
     "[aws_csm]\ncsm_enabled = true\ncsm_host = ::1\ncsm_port = no-such-service\n",
     "UDPError: Could not connect\ncaused by: dial udp [::1]:no-such-service: Servname not "
     "supported for ai_socktype"},
    {"ca_bundle_cannot_be_read",
     {{"AWS_CA_BUNDLE", "{HOME}"}},
     "",
     "",
     "LoadCustomCABundleError: failed to read custom CA bundle PEM file\ncaused by: read {HOME}: "
     "Is a directory"},
    {"ca_bundle_without_certificate",
     {{"AWS_CA_BUNDLE", "{HOME}/.aws/credentials"}},
     "",
     "[default]\naws_access_key_id = A\naws_secret_access_key = S\n",
     "LoadCustomCABundleError: failed to load custom CA bundle PEM file"},
};

// The name generator gives each instantiation its case's name, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- Shared-file and profile faults passed over ----

TEST_F(SessionTest, SharedFileFaultsPassedOverWithEnvironmentKeysAndNoProfile) {
  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  set("AWS_SECRET_ACCESS_KEY", "SECRETENV");
  // The file fails to parse on its second line, yet with environment keys and no profile named
  // creation goes on.
  credentials("[default]\nnot a setting\n");
  logger::testing::LogSink sink;
  auto s = session();
  std::string out = sink.standard_output();
  ASSERT_TRUE(s);
  // The fault still reaches the log once, from the monitoring lookup, prefixed with the date and
  // time.
  EXPECT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR: "
                                "failed to load CSM configuration, SharedConfigLoadError: failed "
                                "to load config file, .*/credentials\ncaused by: line 2: expected "
                                "a section header or \"key = value\"\n"));
  // The environment keys serve as the source despite the unparsable file.
  auto creds = s->settings().credentials->retrieve(bg());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "AKIDENV");

  // With AWS_PROFILE set the same file stops start-up.
  set("AWS_PROFILE", "default");
  // Naming a profile, even the default one, ends the pass-over.
  EXPECT_THAT(fault(), HasSubstr("SharedConfigLoadError"));
}

TEST_F(SessionTest, ProfileFaultsPassedOverOnlyInTheNamedCase) {
  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  set("AWS_SECRET_ACCESS_KEY", "SECRETENV");
  // A web identity token file without role_arn is a profile fault.
  credentials("[default]\nweb_identity_token_file = /tmp/t\n");
  // With the switch off and environment keys the fault is passed over; with the switch on it stops
  // creation.
  EXPECT_TRUE(session());
  set("AWS_SDK_LOAD_CONFIG", "true");
  EXPECT_THAT(fault(), HasSubstr("CredentialRequiresARNError"));
}

// ---- What is read, and how ----

TEST_F(SessionTest, AcceptedValuesInAnyCase) {
  set("AWS_STS_REGIONAL_ENDPOINTS", "Regional");
  set("AWS_S3_US_EAST_1_REGIONAL_ENDPOINT", "LEGACY");
  set("AWS_S3_USE_ARN_REGION", "TRUE");
  // Each value is accepted whatever its letter case.
  EXPECT_TRUE(session());
}

// Every empty variable counts as unset, so the older names AWS_ACCESS_KEY and AWS_SECRET_KEY
// supply the keys and no region is set.
TEST_F(SessionTest, EmptyValuesCountAsUnset) {
  set("AWS_STS_REGIONAL_ENDPOINTS", "");
  set("AWS_CA_BUNDLE", "");
  set("AWS_REGION", "");
  set("AWS_ACCESS_KEY_ID", "");
  set("AWS_ACCESS_KEY", "AKIDOLD");
  set("AWS_SECRET_ACCESS_KEY", "");
  set("AWS_SECRET_KEY", "SECRETOLD");
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->settings().region);
  auto creds = s->settings().credentials->retrieve(bg());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "AKIDOLD");
  EXPECT_EQ(creds->secret_access_key, "SECRETOLD");
}

TEST_F(SessionTest, RegionRule) {
  // Region sources are added one at a time, from the least to the most preferred.
  config("[default]\nregion = from-config\n");
  set("AWS_DEFAULT_REGION", "from-default");
  EXPECT_FALSE(session()->settings().region);  // switch off: AWS_REGION alone

  set("AWS_SDK_LOAD_CONFIG", "yes");  // not one of the six values
  // The switch stays off, so the result is unchanged; "T" below turns it on.
  EXPECT_FALSE(session()->settings().region);

  set("AWS_SDK_LOAD_CONFIG", "T");
  // With the switch on, AWS_DEFAULT_REGION wins over the config file, and AWS_REGION wins over
  // both.
  EXPECT_EQ(session()->settings().region, "from-default");
  ::unsetenv("AWS_DEFAULT_REGION");
  EXPECT_EQ(session()->settings().region, "from-config");
  set("AWS_REGION", "from-region");
  EXPECT_EQ(session()->settings().region, "from-region");
}

TEST_F(SessionTest, ProfileSectionByNameOrWithPrefixLaterFileWins) {
  set("AWS_SDK_LOAD_CONFIG", "true");
  set("AWS_PROFILE", "dev");
  // The same profile appears as "profile dev" in the config and as "dev" in the credentials file;
  // the region comes from the config, while the credentials file, read later, gives the keys.
  config(
      "[profile dev]\nregion = eu-west-1\naws_access_key_id = CFGKEY\n"
      "aws_secret_access_key = CFGSECRET\n");
  credentials("[dev]\naws_access_key_id = CREDKEY\naws_secret_access_key = CREDSECRET\n");
  auto s = session();
  EXPECT_EQ(s->settings().region, "eu-west-1");
  auto creds = s->settings().credentials->retrieve(bg());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "CREDKEY");
}

TEST_F(SessionTest, KeysWithoutSecretInOneFileDoNotCount) {
  set("AWS_SDK_LOAD_CONFIG", "true");
  config("[default]\naws_access_key_id = CFGKEY\naws_secret_access_key = CFGSECRET\n");
  // A key ID without a secret in the credentials file does not replace the config file's full
  // pair.
  credentials("[default]\naws_access_key_id = ONLYKEY\n");
  auto creds = source()->retrieve(bg());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "CFGKEY");
}

TEST_F(SessionTest, SwitchOffReadsOnlyTheCredentialsFileAndNoRoleKeys) {
  // With the switch off the config file is not read and the role_arn in the credentials file is
  // ignored, so the file's plain keys make a static source.
  config("[default]\naws_access_key_id = CFGKEY\naws_secret_access_key = CFGSECRET\n");
  credentials(
      "[default]\nrole_arn = arn:aws:iam::1:role/r\nregion = x\n"
      "aws_access_key_id = KEY\naws_secret_access_key = SECRET\n");
  auto p = source();
  ASSERT_TRUE(dynamic_cast<StaticCredentialsProvider*>(p.get()));
  EXPECT_EQ(p->retrieve(bg())->access_key_id, "KEY");
}

TEST_F(SessionTest, DefaultPathsFromHomeElseWorkingDirectory) {
  // The default paths are under HOME.
  credentials("[default]\naws_access_key_id = HOMEKEY\naws_secret_access_key = S\n");
  EXPECT_EQ(source()->retrieve(bg())->access_key_id, "HOMEKEY");

  ::unsetenv("HOME");
  auto cwd = fs::current_path();
  // With HOME unset the .aws folder is looked up from the working directory, which points at the
  // test's folder only during creation and is restored before the fetch.
  fs::current_path(home_);
  auto p = source();
  fs::current_path(cwd);
  EXPECT_EQ(p->retrieve(bg())->access_key_id, "HOMEKEY");

  set("HOME", "/nonexistent");
  set("AWS_SHARED_CREDENTIALS_FILE", credentials_path());
  // AWS_SHARED_CREDENTIALS_FILE names the file directly, so a missing HOME folder does not matter.
  EXPECT_EQ(source()->retrieve(bg())->access_key_id, "HOMEKEY");
}

// ---- The credential source ----

TEST_F(SessionTest, EnvironmentKeysComeFirst) {
  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  set("AWS_SECRET_ACCESS_KEY", "SECRETENV");
  set("AWS_SESSION_TOKEN", "TOKENENV");
  set("AWS_WEB_IDENTITY_TOKEN_FILE", "/tmp/token");  // no role: no fault with static keys
  // Environment keys, with their session token, win over the credentials file's keys.
  credentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = S\n");
  auto creds = source()->retrieve(bg());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key_id, "AKIDENV");
  EXPECT_EQ(creds->secret_access_key, "SECRETENV");
  EXPECT_EQ(creds->session_token, "TOKENENV");
  // Environment keys carry no expiry.
  EXPECT_FALSE(creds->expires);
}

TEST_F(SessionTest, KeyIdWithoutSecretPassesToTheNextSource) {
  set("AWS_ACCESS_KEY_ID", "AKIDENV");
  credentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = S\n");
  // A key ID alone in the environment is passed over, and the credentials file supplies the
  // source.
  EXPECT_EQ(source()->retrieve(bg())->access_key_id, "FILEKEY");
}

TEST_F(SessionTest, WebIdentityFromEnvironment) {
  set("AWS_WEB_IDENTITY_TOKEN_FILE", "/tmp/token");
  set("AWS_ROLE_ARN", "arn:aws:iam::1:role/web");
  // The web identity settings in the environment win over the file's keys and are kept as given.
  credentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = S\n");
  auto source_ = source();
  auto* p = dynamic_cast<WebIdentityProvider*>(source_.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->role_arn(), "arn:aws:iam::1:role/web");
  EXPECT_EQ(p->token_file(), "/tmp/token");
}

TEST_F(SessionTest, ProfileCredentialKeys) {
  set("AWS_SDK_LOAD_CONFIG", "true");
  // One profile per credential kind, each picked by AWS_PROFILE in turn below; the base keys sit
  // in the credentials file.
  config(
      "[profile proc]\ncredential_process = /bin/echo hi\n"
      "[profile web]\nweb_identity_token_file = /tmp/t\nrole_arn = arn:aws:iam::1:role/w\n"
      "[profile envrole]\ncredential_source = Environment\nrole_arn = arn:aws:iam::1:role/e\n"
      "[profile imds]\ncredential_source = Ec2InstanceMetadata\nrole_arn = arn:aws:iam::1:role/i\n"
      "[profile roleonly]\nrole_arn = arn:aws:iam::1:role/o\nrole_session_name = s\n"
      "external_id = ext\nduration_seconds = 960\n"
      "[profile short]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = base\n"
      "duration_seconds = 959\n"
      "[profile chain]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = short\n"
      "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
      "aws_access_key_id = SELFKEY\naws_secret_access_key = S\n");
  credentials("[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = S\n");

  set("AWS_PROFILE", "proc");
  // credential_process gives a process source.
  EXPECT_TRUE(std::dynamic_pointer_cast<ProcessCredentialsProvider>(source()));

  set("AWS_PROFILE", "web");  // its role is the web identity's own, not assumed again
  auto web_source = source();
  auto* web = dynamic_cast<WebIdentityProvider*>(web_source.get());
  ASSERT_TRUE(web);
  EXPECT_EQ(web->role_arn(), "arn:aws:iam::1:role/w");

  set("AWS_PROFILE", "envrole");
  auto envrole = source();
  auto* assume = dynamic_cast<AssumeRoleProvider*>(envrole.get());
  ASSERT_TRUE(assume);
  // The Environment source finds no keys in the environment; the fault shows only at the first
  // fetch, not at creation.
  auto err = envrole->retrieve(bg());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error()->text(), "EmptyStaticCreds: static credentials are empty");

  set("AWS_PROFILE", "imds");
  auto imds = source();
  assume = dynamic_cast<AssumeRoleProvider*>(imds.get());
  ASSERT_TRUE(assume);
  // Instance metadata is switched off for every test, so the fetch fails with no role found.
  EXPECT_THAT(imds->retrieve(bg()).error()->text(),
              HasSubstr("EC2RoleRequestError: no EC2 instance role found"));

  set("AWS_PROFILE", "roleonly");  // no keys: the role's source is the fallback
  auto roleonly = source();
  assume = dynamic_cast<AssumeRoleProvider*>(roleonly.get());
  ASSERT_TRUE(assume);
  EXPECT_EQ(assume->request().role_session_name, "s");
  EXPECT_EQ(assume->request().external_id, "ext");
  // role_session_name, external_id and duration_seconds reach the assume-role request unchanged.
  EXPECT_EQ(assume->request().duration, std::chrono::seconds(960));
  // The request is built, but its fallback source has no credentials, so the first fetch fails.
  EXPECT_THAT(roleonly->retrieve(bg()).error()->text(),
              HasSubstr("NoCredentialProviders: no valid providers in chain. Deprecated."));

  set("AWS_PROFILE", "short");
  auto short_source = source();
  assume = dynamic_cast<AssumeRoleProvider*>(short_source.get());
  ASSERT_TRUE(assume);
  // 959 seconds comes back as 900 while 960 above is kept; without role_session_name the name
  // stays empty, and the role's source gives the base profile's keys.
  EXPECT_EQ(assume->request().duration, std::chrono::seconds(900));
  EXPECT_TRUE(assume->request().role_session_name.empty());
  EXPECT_EQ(assume->source()->retrieve(bg())->access_key_id, "BASEKEY");

  set("AWS_PROFILE", "chain");  // a role assumed with a role's credentials
  auto chain = source();
  assume = dynamic_cast<AssumeRoleProvider*>(chain.get());
  ASSERT_TRUE(assume);
  // The request names the outermost role.
  EXPECT_EQ(assume->request().role_arn, "arn:aws:iam::1:role/top");

  set("AWS_PROFILE", "self");  // a profile that is its own source uses its own keys
  auto self = source();
  assume = dynamic_cast<AssumeRoleProvider*>(self.get());
  ASSERT_TRUE(assume);
  // The profile's own keys become the role's source.
  EXPECT_EQ(assume->source()->retrieve(bg())->access_key_id, "SELFKEY");
}

TEST_F(SessionTest, MissingProfileFallsBackAndFailsWithNoCredentialProviders) {
  set("AWS_PROFILE", "nowhere");
  credentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = S\n");
  // The named profile is in neither file; that is no fault at creation, and the default profile's
  // keys are not used.
  auto p = source();
  ASSERT_TRUE(dynamic_cast<FallbackProvider*>(p.get()));
  auto err = p->retrieve(bg());
  ASSERT_FALSE(err);
  // The full text, with its tab-indented second line.
  EXPECT_EQ(err.error()->text(),
            "NoCredentialProviders: no valid providers in chain. Deprecated.\n\tFor verbose "
            "messaging see aws.Config.CredentialsChainVerboseErrors");
}

TEST_F(SessionTest, FallbackChoosesContainerOrInstanceMetadata) {
  set("AWS_EC2_METADATA_DISABLED", "TRUE");
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9/");
  // With metadata disabled by a value in capitals and an endpoint given, the fallback's remote
  // source is the metadata source holding both.
  auto fallback = std::dynamic_pointer_cast<FallbackProvider>(source());
  ASSERT_TRUE(fallback);
  auto* imds = dynamic_cast<InstanceMetadataProvider*>(fallback->remote().get());
  ASSERT_TRUE(imds);
  EXPECT_TRUE(imds->disabled());
  EXPECT_EQ(imds->endpoint(), "http://127.0.0.1:9/");

  set("AWS_EC2_METADATA_DISABLED", "false");
  fallback = std::dynamic_pointer_cast<FallbackProvider>(source());
  // "false" turns instance metadata back on.
  EXPECT_FALSE(dynamic_cast<InstanceMetadataProvider*>(fallback->remote().get())->disabled());

  set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc");
  // A relative URI makes the remote source the container source at the fixed link-local host.
  fallback = std::dynamic_pointer_cast<FallbackProvider>(source());
  auto* container = dynamic_cast<ContainerCredentialsProvider*>(fallback->remote().get());
  ASSERT_TRUE(container);
  EXPECT_EQ(container->url(), "http://169.254.170.2/v2/credentials/abc");

  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost:9/creds");
  // A full URI wins over the relative one and is used as given.
  fallback = std::dynamic_pointer_cast<FallbackProvider>(source());
  container = dynamic_cast<ContainerCredentialsProvider*>(fallback->remote().get());
  ASSERT_TRUE(container);
  EXPECT_EQ(container->url(), "http://localhost:9/creds");
}

TEST_F(SessionTest, FullUriOutsideLoopbackIsIgnoredWithALine) {
  struct Case {
    const char* uri;
    const char* reason;
  } cases[] = {
      {"http://192.0.2.1/creds",
       "invalid endpoint host, \"192.0.2.1\", only loopback hosts are allowed."},
      {"http://[2001:db8::1]:8080/creds",
       "invalid endpoint host, \"2001:db8::1\", only loopback hosts are allowed."},
      {"ftp://127.0.0.1/creds", "invalid URL, unsupported scheme ftp"},
  };
  // Each URI is refused with one logged line naming the reason, yet creation succeeds.
  for (const auto& c : cases) {
    set("AWS_CONTAINER_CREDENTIALS_FULL_URI", c.uri);
    logger::testing::LogSink sink;
    auto p = source();
    std::string out = sink.standard_output();
    EXPECT_THAT(out, MatchesRegex("[0-9/]{10} [0-9:]{8} Ignoring, HTTP credential provider .*\n"));
    EXPECT_THAT(out, HasSubstr(std::string("Ignoring, HTTP credential provider ") + c.reason));
    // The source then fails at the first call.
    EXPECT_THAT(p->retrieve(bg()).error()->text(), HasSubstr("NoCredentialProviders"));
  }
}

// ---- Monitoring ----

TEST_F(SessionTest, MonitoringOnByEnvironmentOrProfile) {
  // Monitoring is off when neither the environment nor an aws_csm profile turns it on.
  EXPECT_FALSE(session()->settings().monitor->enabled());

  // An aws_csm section in the credentials file is enough with the switch off, and enabling logs
  // one line.
  credentials("[aws_csm]\ncsm_enabled = true\n");
  logger::testing::LogSink sink;
  auto s = session();
  std::string out = sink.standard_output();
  EXPECT_TRUE(s->settings().monitor->enabled());
  EXPECT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Enabling "
                                "CSM\n"));

  set("AWS_CSM_ENABLED", "no");  // set: the profile is not asked
  EXPECT_FALSE(session()->settings().monitor->enabled());
  set("AWS_CSM_ENABLED", "True");
  // The value is matched in any case.
  EXPECT_TRUE(session()->settings().monitor->enabled());
}

TEST_F(SessionTest, FaultyMonitoringProfileIsReportedWithoutFailing) {
  // The aws_csm profile's credential fault is logged and leaves monitoring off; the session is
  // still made.
  credentials("[aws_csm]\ncsm_enabled = true\nweb_identity_token_file = /tmp/t\n");
  logger::testing::LogSink sink;
  auto s = session();
  std::string out = sink.standard_output();
  EXPECT_FALSE(s->settings().monitor->enabled());
  EXPECT_THAT(out, MatchesRegex("[0-9/]{10} [0-9:]{8} ERROR: failed to load CSM configuration, "
                                "CredentialRequiresARNError: credential type "
                                "web_identity_token_file requires role_arn, profile aws_csm\n"));
}

TEST_F(SessionTest, EnablingLineComesBeforeTheSocketFault) {
  set("AWS_CSM_ENABLED", "1");
  set("AWS_CSM_PORT", "-1");
  logger::testing::LogSink sink;
  // The port fails only when the socket is opened, after the enabling line has been logged.
  std::string text = fault();
  std::string out = sink.standard_output();
  EXPECT_THAT(text, ::testing::StartsWith("UDPError: Could not connect\ncaused by: "));
  EXPECT_THAT(out, MatchesRegex("[0-9/]{10} [0-9:]{8} Enabling CSM\n"));
}

// ---- Certificate bundle ----

TEST_F(SessionTest, CertificateBundleTextIsKept) {
  const char* pem = "/etc/ssl/certs/ca-certificates.crt";
  // Skipped on hosts without this bundle path.
  if (!fs::exists(pem)) GTEST_SKIP() << "no system bundle";
  set("AWS_CA_BUNDLE", pem);
  auto s = session();
  // The bundle's text is kept in the settings for the HTTPS connections made later.
  EXPECT_THAT(s->settings().ca_bundle_pem, HasSubstr("-----BEGIN CERTIFICATE-----"));
}

// ---- Files named by settings that are not regular files of a sane size ----

TEST_F(SessionTest, UnreadableFilesFailAsTheirOwnOpenOrReadFailure) {
  // A FIFO and /dev/zero are not regular files; the expected texts show both are refused at open,
  // so neither is read.
  const std::string fifo = (home_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer ever opens it
  const std::string big = (home_ / "big").string();
  std::ofstream(big).close();
  // One byte over 16 MiB, sparse so it takes no disk space.
  fs::resize_file(big, std::size_t{16} << 20 | 1);  // sparse
  const std::string big_token = (home_ / "big_token").string();
  // One byte over 1 MiB, written out in full.
  std::ofstream(big_token) << std::string((std::size_t{1} << 20) + 1, 't');

  struct Case {
    const char* variable;  // the setting that names the file
    std::string path;
    std::string text;            // the error; empty: start-up goes on without the file
    bool at_first_call = false;  // the error comes from the first credential fetch
  } cases[] = {
      {"AWS_CA_BUNDLE", fifo,
       "LoadCustomCABundleError: failed to open custom CA bundle PEM file\ncaused by: open " +
           fifo + ": not a regular file"},
      {"AWS_CA_BUNDLE", "/dev/zero",
       "LoadCustomCABundleError: failed to open custom CA bundle PEM file\ncaused by: open "
       "/dev/zero: not a regular file"},
      {"AWS_CA_BUNDLE", big,
       "LoadCustomCABundleError: failed to read custom CA bundle PEM file\ncaused by: read " + big +
           ": file too large"},
      {"AWS_SHARED_CREDENTIALS_FILE", fifo, ""},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/zero", ""},
      {"AWS_SHARED_CREDENTIALS_FILE", big, ""},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", fifo,
       "WebIdentityErr: unable to read file at " + fifo + "\ncaused by: open " + fifo +
           ": not a regular file",
       true},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", "/dev/zero",
       "WebIdentityErr: unable to read file at /dev/zero\ncaused by: open /dev/zero: not a "
       "regular file",
       true},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", big_token,
       "WebIdentityErr: unable to read file at " + big_token + "\ncaused by: read " + big_token +
           ": file too large",
       true},
  };
  // AWS_ROLE_ARN and the STS override are set on every pass, so a web identity source can be built
  // and no STS call is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.path);
    set(c.variable, c.path);
    set("AWS_ROLE_ARN", "arn:aws:iam::1:role/web");
    set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1/");  // never reached
    // Three outcomes: creation succeeds without the file, creation fails with the text, or
    // creation succeeds and the first fetch fails with it.
    if (!c.at_first_call && c.text.empty()) {
      EXPECT_TRUE(session());
    } else if (!c.at_first_call) {
      EXPECT_EQ(fault(), c.text);
    } else {
      // The token file is read at the first fetch, so its faults show there and not at creation.
      auto creds = source()->retrieve(bg());
      ASSERT_FALSE(creds);
      EXPECT_EQ(creds.error()->text(), c.text);
    }
    ::unsetenv(c.variable);
  }
}

// ---- Secrets ----

TEST_F(SessionTest, NoSecretInFaultTexts) {
  const std::string secret = "wJmozWYclXBSV/O5GRELB/pBpVylEUGMCZJQ";
  // The line lacks "=", so the file fails to parse; the test checks that neither fault text
  // repeats the line's content.
  credentials("[default]\naws_secret_access_key " + secret + "\n");
  // Without AWS_PROFILE the fault is not passed over either, since the environment holds no keys.
  std::string text = fault();
  set("AWS_PROFILE", "default");
  // With the profile named, the same fault is reported again and its text is added to the first.
  text += fault();
  EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_THAT(text, HasSubstr("SharedConfigLoadError"));
}

}  // namespace
}  // namespace aws
