// Files that settings name (the shared files, a web identity token, a CA
// bundle), read whole with a bound on their size.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "core/error.h"

namespace aws {

// The most a web identity token file may hold.
inline constexpr std::size_t kTokenFileLimit = std::size_t{1} << 20;
// The most a shared file or a CA bundle may hold.
inline constexpr std::size_t kSettingFileLimit = std::size_t{16} << 20;

// Why a file named by a setting could not be read: the step that failed and
// the reason, as "open <path>: <reason>" or "read <path>: <reason>".
class FileError final : public core::Error {
 public:
  enum class Step { Open, Read };
  FileError(Step step, std::string path, std::string reason)
      : step_(step), path_(std::move(path)), reason_(std::move(reason)) {}
  std::string text() const override;
  Step step() const { return step_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  Step step_;
  std::string path_;
  std::string reason_;
};

// The whole content of the file at `path`, which must be a regular file of at
// most `limit` bytes. Never blocks on a FIFO or a device. Errors:
//   open <path>: <system's reason>      the file cannot be opened
//   open <path>: not a regular file     a FIFO, socket or device
//   read <path>: <system's reason>      reading fails (a directory: "Is a directory")
//   read <path>: file too large         more than `limit` bytes
std::expected<std::string, std::shared_ptr<const FileError>> read_setting_file(
    const std::string& path, std::size_t limit);

}  // namespace aws
