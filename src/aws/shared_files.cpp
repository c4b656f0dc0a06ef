/*
 * Parses the AWS shared config and credentials files as INI text and resolves one named profile
 * over them. read_shared_files reads each path with read_setting_file, parses it with parse_ini,
 * skips files it cannot read and fails on the first it cannot parse. load_profile then goes
 * through load_into, which applies each file's matching section with apply_section so that later
 * files override earlier ones, checks the credential keys, and follows source_profile recursively
 * into its own SharedProfile. A set of names shared along one source_profile chain ends a chain
 * that loops back.
 */
#include "aws/shared_files.h"

#include <charconv>
#include <set>

#include "aws/error.h"
#include "aws/setting_file.h"
#include "core/ascii.h"

namespace aws {
namespace {

// '\n' is not blank because lines are already split on it; '\r' is, so trimming strips the
// carriage return of CRLF lines.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

using core::ascii::lowered;

std::unexpected<core::ErrorPtr> line_error(std::size_t line, std::string_view problem) {
  return core::fail_with<IniSyntaxError>(line, problem);
}

}  // namespace

std::string IniSyntaxError::text() const {
  return "line " + std::to_string(line_) + ": " + problem_;
}

std::string SharedValueError::text() const {
  // cause_ is dereferenced, so it must not be null.
  return "failed to load " + key_ + " from shared config, " + path_ + ", " + cause_->text();
}

const std::string* IniSection::find(std::string_view key) const {
  // The key is looked up as given, without lowering; parse_ini stores keys in lower case, so
  // callers pass lower-case keys.
  auto it = values.find(std::string(key));
  return it == values.end() ? nullptr : &it->second;
}

std::expected<IniFile, core::ErrorPtr> parse_ini(std::string_view text) {
  IniFile file;
  // Both pointers refer to unordered_map elements, which keep their addresses when later
  // insertions rehash the maps, so they stay valid from line to line.
  IniSection* section = nullptr;
  // The value of a key written as "key =" alone, which the indented lines after
  // it fill with nested settings.
  std::string* nested = nullptr;
  // Counts every line, blank and comment lines included, so error numbers match the file.
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // Drops the line and its '\n'; a last line with no '\n' empties the text, and a final '\n'
    // adds no extra empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view line = trim(raw);
    // Only whole-line comments count; a '#' after a value stays part of that value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    bool indented = is_blank(raw.front());
    if (line.front() == '[') {
      if (line.back() != ']') return line_error(line_no, "unclosed section header");
      std::string_view name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) return line_error(line_no, "empty section name");
      // Section names keep their case; a repeated header reopens the same section, so its keys
      // merge.
      section = &file.sections[std::string(name)];
      nested = nullptr;
      continue;
    }
    // "s3 =" followed by "  a = 1" and "  b = 2" gives s3 the value "a = 1\nb = 2"; an indented
    // line with no pending empty key is read as an ordinary setting.
    if (indented && nested) {
      // A nested setting: kept with the key above it.
      if (!nested->empty()) nested->push_back('\n');
      nested->append(line);
      continue;
    }
    nested = nullptr;
    if (!section) return line_error(line_no, "setting outside of a section");
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return line_error(line_no, "expected a section header or \"key = value\"");
    }
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return line_error(line_no, "empty key");
    std::string& value = section->values[lowered(key)];
    value.assign(trim(line.substr(eq + 1)));
    if (value.empty()) nested = &value;
  }
  return file;
}

std::expected<SharedFiles, core::ErrorPtr> read_shared_files(
    const std::vector<std::string>& paths) {
  SharedFiles out;
  for (const auto& path : paths) {
    auto text = read_setting_file(path, kSettingFileLimit);
    // A file that cannot be read is skipped with no error.
    if (!text) continue;
    auto ini = parse_ini(*text);
    if (!ini) {
      return core::fail_with<ClientError>("SharedConfigLoadError",
                                          "failed to load config file, " + path, ini.error());
    }
    out.files.push_back({path, std::move(*ini)});
  }
  return out;
}

bool SharedProfile::has_credentials() const {
  return !source_profile_name.empty() || !credential_source.empty() ||
         !credential_process.empty() || !web_identity_token_file.empty() || creds.has_value();
}

namespace {

void update(std::string& dst, const IniSection& s, std::string_view key) {
  // Overwrites only when the key is present, so a key absent from a later file keeps the earlier
  // value; a present empty value overwrites it with empty.
  if (const std::string* v = s.find(key)) dst = *v;
}

void update_bool(std::optional<bool>& dst, const IniSection& s, std::string_view key) {
  // "true" in any case gives true; any other present value, such as "yes" or "1", gives false.
  if (const std::string* v = s.find(key)) dst = lowered(*v) == "true";
}

// Applies one file's section of the profile. Fails for a faulty regional
// endpoint setting.
std::expected<void, core::ErrorPtr> apply_section(const IniSection& s, const std::string& path,
                                                  bool extended, SharedProfile& cfg) {
  if (extended) {
    update(cfg.role_arn, s, "role_arn");
    update(cfg.external_id, s, "external_id");
    update(cfg.mfa_serial, s, "mfa_serial");
    update(cfg.role_session_name, s, "role_session_name");
    update(cfg.source_profile_name, s, "source_profile");
    update(cfg.credential_source, s, "credential_source");
    update(cfg.region, s, "region");
    if (const std::string* v = s.find("duration_seconds")) {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // The whole value must be an integer: "900" gives 900, while "15m" or an empty value gives
      // 0, not none.
      cfg.duration_seconds = (ec == std::errc() && p == v->data() + v->size()) ? n : 0;
    }
    // An empty value is skipped, keeping any earlier setting instead of failing.
    if (const std::string* v = s.find("sts_regional_endpoints"); v && !v->empty()) {
      auto parsed = parse_sts_endpoints(*v);
      if (!parsed) {
        return core::fail_with<SharedValueError>("sts_regional_endpoints", path, parsed.error());
      }
      cfg.sts_regional_endpoints = *parsed;
    }
    if (const std::string* v = s.find("s3_us_east_1_regional_endpoint"); v && !v->empty()) {
      auto parsed = parse_s3_us_east_1_endpoint(*v);
      if (!parsed) {
        return core::fail_with<SharedValueError>("s3_us_east_1_regional_endpoint", path,
                                                 parsed.error());
      }
      cfg.s3_us_east_1_regional_endpoint = *parsed;
    }
  }
  update(cfg.credential_process, s, "credential_process");
  update(cfg.web_identity_token_file, s, "web_identity_token_file");

  // Built afresh for each section, so a key id and secret split across files, or a session token
  // alone, never replace cfg.creds.
  Credentials creds;
  update(creds.access_key_id, s, "aws_access_key_id");
  update(creds.secret_access_key, s, "aws_secret_access_key");
  update(creds.session_token, s, "aws_session_token");
  if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) {
    cfg.creds = std::move(creds);
  }

  update_bool(cfg.endpoint_discovery_enabled, s, "endpoint_discovery_enabled");
  update_bool(cfg.csm_enabled, s, "csm_enabled");
  update(cfg.csm_host, s, "csm_host");
  update(cfg.csm_port, s, "csm_port");
  update(cfg.csm_client_id, s, "csm_client_id");
  update_bool(cfg.s3_use_arn_region, s, "s3_use_arn_region");
  return {};
}

const IniSection* find_profile_section(const IniFile& ini, const std::string& name) {
  // The bare name is tried first, so when a file holds both "[dev]" and "[profile dev]", only
  // "[dev]" is used.
  if (auto it = ini.sections.find(name); it != ini.sections.end()) return &it->second;
  if (auto it = ini.sections.find("profile " + name); it != ini.sections.end()) return &it->second;
  return nullptr;
}

// The key of the first credential setting that needs a role, or empty.
std::string_view key_requiring_role(const SharedProfile& cfg) {
  // credential_process is not checked here, so it alone needs no role_arn.
  if (!cfg.source_profile_name.empty()) return "source_profile";
  if (!cfg.credential_source.empty()) return "credential_source";
  if (!cfg.web_identity_token_file.empty()) return "web_identity_token_file";
  return {};
}

bool conflicting_credential_keys(const SharedProfile& cfg) {
  // Each set key adds one: source_profile with credential_process gives 2 and fails. Static keys
  // in creds are not counted.
  int n = !cfg.source_profile_name.empty() + !cfg.credential_source.empty() +
          !cfg.credential_process.empty() + !cfg.web_identity_token_file.empty();
  return n > 1;
}

std::unexpected<core::ErrorPtr> no_source_credentials(const SharedProfile& cfg) {
  return core::fail_with<ClientError>("SharedConfigAssumeRoleError",
                                      "failed to load assume role for " + cfg.role_arn +
                                          ", source profile " + cfg.source_profile_name +
                                          " has no shared credentials");
}

// Fills `cfg` with profile `name`; `seen` holds the profiles met so far on this
// source_profile chain, so that a chain that comes back to a profile takes
// only that profile's own credentials and ends there.
std::expected<bool, core::ErrorPtr> load_into(const SharedFiles& files, const std::string& name,
                                              bool extended, std::set<std::string>& seen,
                                              SharedProfile& cfg) {
  cfg.name = name;
  bool found = false;
  // Sections are applied in file order, so a later file's key overrides an earlier one's.
  for (const auto& f : files.files) {
    const IniSection* s = find_profile_section(f.ini, name);
    if (!s) continue;
    found = true;
    if (auto applied = apply_section(*s, f.path, extended, cfg); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (!found) return false;

  // With A naming source_profile B and B naming A, loading A adds A to seen, B adds B, and B's
  // source A is then found in seen, so A's role keys are cleared and its own credentials end the
  // chain. A profile naming itself ends after one step.
  if (seen.contains(name)) {
    // Met again on a chain: only its own credentials count.
    cfg.role_arn.clear();
    cfg.external_id.clear();
    cfg.mfa_serial.clear();
    cfg.role_session_name.clear();
    cfg.source_profile_name.clear();
  } else if (auto key = key_requiring_role(cfg); !key.empty() && cfg.role_arn.empty()) {
    return core::fail_with<ClientError>(
        "CredentialRequiresARNError",
        "credential type " + std::string(key) + " requires role_arn, profile " + name);
  }
  seen.insert(name);

  if (conflicting_credential_keys(cfg)) {
    return core::fail_with<ClientError>(
        "SharedConfigErr", "only source profile or credential source can be specified, not both");
  }

  if (!cfg.source_profile_name.empty()) {
    // The source profile gives the credentials; the profile's own are not used.
    cfg.credential_source.clear();
    cfg.credential_process.clear();
    cfg.web_identity_token_file.clear();
    // Static keys beside source_profile are dropped; the credentials come from the source profile.
    cfg.creds.reset();
    auto source = std::make_shared<SharedProfile>();
    auto loaded = load_into(files, cfg.source_profile_name, extended, seen, *source);
    if (!loaded) return std::unexpected(loaded.error());
    // A source profile that no file holds fails the same way as one that has no credentials.
    if (!*loaded || !source->has_credentials()) {
      return no_source_credentials(cfg);
    }
    cfg.source = std::move(source);
  }
  return true;
}

}  // namespace

std::expected<std::optional<SharedProfile>, core::ErrorPtr> load_profile(const SharedFiles& files,
                                                                         const std::string& name,
                                                                         bool extended) {
  // A fresh set for each call, so separate loads never share chain state.
  std::set<std::string> seen;
  SharedProfile cfg;
  auto loaded = load_into(files, name, extended, seen, cfg);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<SharedProfile>{};
  return std::optional<SharedProfile>{std::move(cfg)};
}

}  // namespace aws
