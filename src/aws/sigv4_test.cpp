/*
 * Checks sign against a suite of request files. Each ".req" file is parsed into a request and
 * signed with fixed credentials, scope and time. The resulting canonical request, string to sign
 * and Authorization value are compared with the sibling ".creq", ".sts" and ".authz" files. A
 * separate test pins the X-Amz-Date text of one instant.
 */
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace aws::sigv4 {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  // Binary mode keeps every byte of the files as it is, so the expected texts are compared
  // exactly.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request of the suite: request line, headers (a line that starts with a
// blank continues the header before it as a further value), blank line, body.
struct SuiteRequest {
  std::string method, path, query;
  Headers headers;
  std::string body;
};

SuiteRequest parse_request(const std::string& text) {
  SuiteRequest r;
  std::size_t pos = text.find('\n');
  std::string line = text.substr(0, pos);
  // The target is taken between the first and the last blank of the request line, so blanks inside
  // the path stay part of it.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  // Header lines are read up to the first empty line; the text after that line's break is the
  // body. A file with no empty line has no body.
  while (pos != std::string::npos && pos + 1 <= text.size()) {
    std::size_t next = text.find('\n', pos + 1);
    line = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    if (line.empty()) {
      if (pos != std::string::npos) r.body = text.substr(pos + 1);
      break;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation line becomes another header under the previous name, keeping its leading
      // blank. sign's trimming and joining of repeated names then make it a further
      // comma-separated value.
      r.headers.emplace_back(r.headers.back().first, line);
      continue;
    }
    auto colon = line.find(':');
    // The value keeps any blanks after the colon; sign trims them.
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

// Every case of the suite that is a GET or POST without path normalisation.
std::vector<fs::path> suite_cases() {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::recursive_directory_iterator(
           fs::path(SOURCE_DIR) / "src/aws/testdata/aws-sig-v4-test-suite")) {
    if (entry.path().extension() != ".req") continue;
    // Cases under normalize-path are left out because sign signs the path without normalising it.
    if (entry.path().string().find("/normalize-path/") != std::string::npos) continue;
    cases.push_back(entry.path());
  }
  // Sorted so the traced cases always run in the same order.
  std::sort(cases.begin(), cases.end());
  return cases;
}

TEST(SigV4Test, MatchesEveryCaseOfTheSuite) {
  const Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                                std::nullopt};
  std::tm tm{};
  tm.tm_year = 2015 - 1900;
  // tm_mon counts from zero, so 7 is August: 2015-08-30 12:36:00 UTC, the instant 1440938160 that
  // DateForm checks.
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  const auto time = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto cases = suite_cases();
  // Requiring at least 20 cases makes a missing suite directory fail instead of passing with
  // nothing checked.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& req_path : cases) {
    SCOPED_TRACE(req_path.filename().string());
    SuiteRequest r = parse_request(slurp(req_path));
    ASSERT_TRUE(r.method == "GET" || r.method == "POST");
    const std::string hash = sha256_hex(r.body);
    Signature s = sign({r.method, r.path, r.query, &r.headers, hash}, credentials,
                       {"us-east-1", "service"}, time);
    auto expected = [&](const char* ext) {
      return slurp(fs::path(req_path).replace_extension(ext));
    };
    EXPECT_EQ(s.canonical_request, expected(".creq"));
    EXPECT_EQ(s.string_to_sign, expected(".sts"));
    EXPECT_EQ(s.authorization, expected(".authz"));
  }
}

TEST(SigV4Test, DateForm) {
  EXPECT_EQ(amz_date(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
}

}  // namespace
}  // namespace aws::sigv4
