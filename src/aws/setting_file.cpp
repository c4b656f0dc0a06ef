#include "aws/setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aws {
namespace {

std::unexpected<std::shared_ptr<const FileError>> fail(FileError::Step step,
                                                       const std::string& path,
                                                       std::string reason) {
  return std::unexpected(std::make_shared<const FileError>(step, path, std::move(reason)));
}

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

std::string FileError::text() const {
  return (step_ == Step::Open ? "open " : "read ") + path_ + ": " + reason_;
}

std::expected<std::string, std::shared_ptr<const FileError>> read_setting_file(
    const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(FileError::Step::Open, path, std::strerror(errno));
  Descriptor closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(FileError::Step::Open, path, std::strerror(errno));
  // A directory is let through: reading it fails with the system's own reason.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(FileError::Step::Open, path, "not a regular file");
  }
  if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) > limit) {
    return fail(FileError::Step::Read, path, "file too large");
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(FileError::Step::Read, path, std::strerror(errno));
    if (n == 0) return text;
    // The size seen at opening is not trusted: the file may grow, and some
    // files report none.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return fail(FileError::Step::Read, path, "file too large");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace aws
