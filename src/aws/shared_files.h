// The AWS shared files (config and credentials) in their INI form, and the
// profile settings read from them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aws/credentials.h"
#include "aws/setting_values.h"
#include "core/error.h"

namespace aws {

// One section of an INI file: its keys (lower case) and values.
struct IniSection {
  std::unordered_map<std::string, std::string> values;
  // The value of `key`; null when the section lacks it.
  const std::string* find(std::string_view key) const;
};

// An INI file: "[name]" section headers, "key = value" lines, comment lines
// that begin with "#" or ";", blank lines, and indented lines that continue the
// value before them (nested settings). Names and values are trimmed of blanks;
// keys are matched without regard to case; a repeated key or section takes the
// later value.
struct IniFile {
  std::unordered_map<std::string, IniSection> sections;
};

// A line that is not of the INI form: "line <n>: <problem>". It never quotes
// the line, which may hold a secret.
class IniSyntaxError final : public core::Error {
 public:
  IniSyntaxError(std::size_t line, std::string_view problem) : line_(line), problem_(problem) {}
  std::string text() const override;
  std::size_t line() const { return line_; }
  const std::string& problem() const { return problem_; }

 private:
  std::size_t line_;
  std::string problem_;
};

// Parses `text`. Fails with an IniSyntaxError for the first faulty line.
std::expected<IniFile, core::ErrorPtr> parse_ini(std::string_view text);

// The shared files that could be read, in order (config before credentials).
struct SharedFiles {
  struct File {
    std::string path;
    IniFile ini;
  };
  std::vector<File> files;
};

// Reads and parses `paths` in order. A file that cannot be opened or read (one
// that is not a regular file, or holds more than kSettingFileLimit bytes,
// included) is skipped; the first that cannot be parsed fails the whole with
// "SharedConfigLoadError: failed to load config file, <path>" and the parser's
// error as cause.
std::expected<SharedFiles, core::ErrorPtr> read_shared_files(const std::vector<std::string>& paths);

// A profile value outside its set: "failed to load <key> from shared config,
// <path>, " and the value's own error.
class SharedValueError final : public core::Error {
 public:
  SharedValueError(std::string_view key, std::string path, core::ErrorPtr cause)
      : key_(key), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string text() const override;
  const std::string& key() const { return key_; }
  const std::string& path() const { return path_; }
  const core::ErrorPtr& cause() const { return cause_; }

 private:
  std::string key_;
  std::string path_;
  core::ErrorPtr cause_;
};

// The settings of one profile, merged over the files (later files win).
struct SharedProfile {
  std::string name;
  // aws_access_key_id with aws_secret_access_key (and aws_session_token), taken
  // only when key id and secret are both present in one file.
  std::optional<Credentials> creds;
  std::string credential_process;
  std::string web_identity_token_file;
  std::optional<bool> csm_enabled;
  std::string csm_host, csm_port, csm_client_id;
  std::optional<bool> endpoint_discovery_enabled;
  std::optional<bool> s3_use_arn_region;

  // Read only with the shared-configuration switch on.
  std::string role_arn;
  std::string source_profile_name;
  std::string credential_source;
  std::string role_session_name;
  std::string external_id;
  std::string mfa_serial;
  std::optional<std::int64_t> duration_seconds;
  std::string region;
  StsEndpoints sts_regional_endpoints = StsEndpoints::Unset;
  std::optional<bool> s3_us_east_1_regional_endpoint;

  // The profile that source_profile names, resolved by these same rules.
  std::shared_ptr<const SharedProfile> source;

  // True when the profile names any way to get credentials.
  bool has_credentials() const;
};

// Loads profile `name` from `files`; `extended` is the shared-configuration
// switch (it decides which keys are read). None when no file holds the profile.
// Errors: a faulty sts_regional_endpoints or
// s3_us_east_1_regional_endpoint value, a credential key that requires
// role_arn, conflicting credential keys, and a source_profile that gives no
// credentials.
std::expected<std::optional<SharedProfile>, core::ErrorPtr> load_profile(const SharedFiles& files,
                                                                         const std::string& name,
                                                                         bool extended);

}  // namespace aws
