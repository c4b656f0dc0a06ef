// Credentials from an external command (the profile's credential_process).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "aws/credentials.h"

namespace aws {

// Runs `command` through /bin/sh at each retrieve(), with the process's
// environment, standard input and standard error, and reads its standard output
// as JSON: "Version" (must be 1), "AccessKeyId", "SecretAccessKey", optional
// "SessionToken" and "Expiration" (RFC 3339; credentials without it never
// expire). The command is killed when it runs longer than `timeout`, writes more
// than 64 KiB, or the caller's context ends. While it waits for the command, a
// task's thread serves other tasks. Error texts never hold the command's
// output. Safe for concurrent use.
class ProcessCredentialsProvider : public CredentialsProvider {
 public:
  explicit ProcessCredentialsProvider(std::string command,
                                      std::chrono::milliseconds timeout = std::chrono::minutes(1))
      : command_(std::move(command)), timeout_(timeout) {}

  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;

  // Reads the command's output.
  static std::expected<Credentials, core::ErrorPtr> parse_output(std::string_view output);

 private:
  std::string command_;
  std::chrono::milliseconds timeout_;
};

}  // namespace aws
