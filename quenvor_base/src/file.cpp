/*
 * Reads a whole file into a string and, on failure, tells whether opening or reading went wrong.
 */
#include "quenvor_base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quenvor_base::file {

std::expected<std::string, ReadError> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{ReadError::Step::Open, std::error_code(errno, std::generic_category())});
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{ReadError::Step::Read, std::error_code(err, std::generic_category())});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quenvor_base::file
