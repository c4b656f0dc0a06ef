// The shared files' INI form and the profile rules.
#include "aws/shared_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace aws {
namespace {

TEST(IniTest, ReadsTheDocumentedForm) {
  // The input mixes CRLF and LF line ends, comments opened by "#" and ";", blank lines, a
  // tab-indented header with blanks inside its brackets, mixed-case keys, a nested block under
  // "s3" and a second [default] section; the expectations below show how each of these is read.
  auto ini = parse_ini(
      "# a comment\r\n"
      "; another\n"
      "\n"
      "[default]\r\n"
      "aws_access_key_id=AKID\n"
      "  AWS_Secret_Access_Key   =   sec/ret+with=equals  \n"
      "\t[ profile dev ]\n"
      "region = eu-west-1\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "  addressing_style = path\n"
      "output = json\n"
      "[default]\n"
      "aws_access_key_id = LATER\n"
      "empty =\n");
  ASSERT_TRUE(ini) << ini.error()->text();
  // Section names are stored as written inside the brackets with the surrounding blanks removed,
  // so "[ profile dev ]" is found under "profile dev", prefix included.
  const IniSection& d = ini->sections.at("default");
  // The second [default] adds to the first rather than replacing it, and a key set again takes the
  // later value: "LATER", not "AKID".
  EXPECT_EQ(*d.find("aws_access_key_id"), "LATER");
  // Keys are matched lower-cased. Blanks around the first "=" and at the end of the line are
  // dropped, and any later "=" stays in the value.
  EXPECT_EQ(*d.find("aws_secret_access_key"), "sec/ret+with=equals");
  EXPECT_EQ(*d.find("empty"), "");
  const IniSection& dev = ini->sections.at("profile dev");
  EXPECT_EQ(*dev.find("region"), "eu-west-1");
  // An empty value followed by indented lines becomes a nested block. Those lines are joined by
  // line feeds with their leading blanks removed, and they do not become keys of the section, as
  // the nullptr check below shows.
  EXPECT_EQ(*dev.find("s3"), "max_concurrent_requests = 20\naddressing_style = path");
  EXPECT_EQ(*dev.find("output"), "json");
  EXPECT_EQ(dev.find("max_concurrent_requests"), nullptr);
}

// Each expected message carries the line number and the rule broken but not the line's own text;
// the bare line of the second case does not appear in its message.
TEST(IniTest, FaultsNameTheLineButNotItsText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"key = value\n", "line 1: setting outside of a section"},
      {"[default]\nAKIDSECRETVALUE\n", "line 2: expected a section header or \"key = value\""},
      {"[default\n", "line 1: unclosed section header"},
      {"[ ]\n", "line 1: empty section name"},
      {"[a]\n = value\n", "line 2: empty key"},
  };
  for (const auto& c : cases) {
    auto ini = parse_ini(c.text);
    ASSERT_FALSE(ini) << c.text;
    EXPECT_EQ(ini.error()->text(), c.error);
  }
}

// Builds a SharedFiles from (path, text) pairs, keeping their order. Each text is expected to
// parse before its parsed form is moved in.
SharedFiles files_of(std::vector<std::pair<std::string, std::string>> files) {
  SharedFiles out;
  for (auto& [path, text] : files) {
    auto ini = parse_ini(text);
    EXPECT_TRUE(ini);
    out.files.push_back({path, std::move(*ini)});
  }
  return out;
}

// Profile a names b as its source and b names a, so following source_profile loops back to a. The
// chain is cut at the point where a profile is met a second time.
TEST(ProfileTest, SourceProfileChainsEndAtAProfileMetAgain) {
  auto files = files_of({{"/c",
                          "[profile a]\nrole_arn = arn:a\nsource_profile = b\n"
                          "aws_access_key_id = AKEY\naws_secret_access_key = S\n"
                          "[profile b]\nrole_arn = arn:b\nsource_profile = a\n"}});
  // The third argument is the switch that SwitchDecidesWhichKeysAreRead shows turning on the
  // reading of region, role_arn and sts_regional_endpoints.
  auto a = load_profile(files, "a", true);
  ASSERT_TRUE(a) << a.error()->text();
  ASSERT_TRUE(*a);
  EXPECT_FALSE((*a)->creds);  // a's own keys give way to its source
  const auto& b = (*a)->source;
  ASSERT_TRUE(b);
  EXPECT_EQ(b->role_arn, "arn:b");
  // b's source is a again, now loaded as an end of the chain: no role and no further source, only
  // its static keys.
  ASSERT_TRUE(b->source);
  EXPECT_EQ(b->source->name, "a");
  EXPECT_TRUE(b->source->role_arn.empty());  // met again: its own keys only
  EXPECT_EQ(b->source->creds->access_key_id, "AKEY");
  EXPECT_FALSE(b->source->source);
}

// With the switch off, region and role_arn stay empty and the bad sts_regional_endpoints value is
// never read. credential_process, csm_enabled and csm_port are read either way: "TRUE" reads as
// true and csm_port stays text.
TEST(ProfileTest, SwitchDecidesWhichKeysAreRead) {
  auto files = files_of({{"/c",
                          "[default]\nregion = r\nrole_arn = arn:x\nsts_regional_endpoints = bad\n"
                          "credential_process = cmd\ncsm_enabled = TRUE\ncsm_port = 1\n"}});
  auto off = load_profile(files, "default", false);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->region, "");
  EXPECT_EQ((*off)->role_arn, "");
  EXPECT_EQ((*off)->credential_process, "cmd");
  EXPECT_EQ((*off)->csm_enabled, true);
  EXPECT_EQ((*off)->csm_port, "1");
  // With the switch on, the invalid sts_regional_endpoints value makes the whole load fail instead
  // of yielding a profile.
  auto on = load_profile(files, "default", true);
  ASSERT_FALSE(on);
  EXPECT_THAT(on.error()->text(), ::testing::StartsWith("failed to load sts_regional_endpoints"));
}

// An absent profile, or no files at all, gives a successful result that holds no profile, not an
// error.
TEST(ProfileTest, MissingProfileIsNoError) {
  auto files = files_of({{"/c", "[other]\nregion = x\n"}});
  auto p = load_profile(files, "default", true);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  auto none = load_profile(SharedFiles{}, "default", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace aws
