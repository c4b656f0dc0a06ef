// A self-signed certificate for the TLS tests' stand-ins, made with the
// openssl tool in a temporary folder that is removed with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace aws::testing {

// Subject CN=localhost, and `alt_names` ("DNS:localhost,IP:127.0.0.1") as its
// subjectAltName unless empty. `cert` and `key` are PEM files; `pem` holds
// the certificate's text.
struct TestCertificate {
  std::string dir, cert, key, pem;
  explicit TestCertificate(const std::string& alt_names) {
    char tmpl[] = "/tmp/tls-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost " +
        (alt_names.empty() ? std::string() : "-addext subjectAltName=" + alt_names) + " -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    std::ifstream in(cert);
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
};

}  // namespace aws::testing
