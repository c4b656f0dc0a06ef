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
#include "aws/settings.h"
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

// Parses `text`. Fails with a message that names the line (never its content,
// which may hold a secret).
std::expected<IniFile, std::string> parse_ini(std::string_view text);

// The shared files that could be read, in order (config before credentials).
struct SharedFiles {
  struct File {
    std::string path;
    IniFile ini;
  };
  std::vector<File> files;
  // Set when a file that was read could not be parsed ("SharedConfigLoadError");
  // files is then empty.
  core::ErrorPtr error;
};

// Reads and parses `paths` in order. A file that cannot be opened or read is
// skipped; the first that cannot be parsed sets `error`.
SharedFiles read_shared_files(const std::vector<std::string>& paths);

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
// Errors: the files' parse error, a faulty sts_regional_endpoints or
// s3_us_east_1_regional_endpoint value, a credential key that requires
// role_arn, conflicting credential keys, and a source_profile that gives no
// credentials.
std::expected<std::optional<SharedProfile>, core::ErrorPtr> load_profile(const SharedFiles& files,
                                                                         const std::string& name,
                                                                         bool extended);

}  // namespace aws
