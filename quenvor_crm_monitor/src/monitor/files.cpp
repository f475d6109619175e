/*
 * Replaces a file in one step: the bytes go to a temporary file, are flushed to the device and are
 * then renamed over the target, so a reader sees the old content or the new, never a part. A
 * failed step removes the temporary file and reports which step it was. Both paths must lie on one
 * file system, because rename cannot cross that border.
 */
#include "quenvor_crm_monitor/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenvor_crm_monitor::files {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Forces the directory entry of a rename to the device; failures only weaken durability.
void sync_directory(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, WriteError> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                                             std::string_view bytes) {
  using Step = WriteError::Step;
  // unlink removes a planted symbolic link itself, never its target; O_EXCL then refuses any
  // file that appears in between.
  (void)::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteError{Step::Open, errno_text(errno)});
  // The error number arrives by value, read before close and unlink can overwrite errno.
  auto fail = [&](Step step, int err) -> std::expected<void, WriteError> {
    ::close(fd);
    (void)::unlink(temp.c_str());
    return std::unexpected(WriteError{step, errno_text(err)});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered: 100 of 250 leaves done at 100, and the next call
    // offers the other 150.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Step::Write, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Step::Flush, errno);
  // Not routed through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(WriteError{Step::Flush, errno_text(err)});
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(temp.c_str());
    return std::unexpected(WriteError{Step::Rename, errno_text(err)});
  }
  sync_directory(path);
  return {};
}

quenvor_base::Result<void> create_parent_dirs(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return quenvor_base::fail(dir.string() + ": " + ec.message());
  return {};
}

// Swaps the last extension, so state.json gives state.tmp beside it; names that differ only in
// extension share one temporary.
std::filesystem::path with_tmp_extension(const std::filesystem::path& path) {
  auto p = path;
  p.replace_extension("tmp");
  return p;
}

}  // namespace quenvor_crm_monitor::files
