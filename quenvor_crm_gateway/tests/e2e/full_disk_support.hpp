// What the full-disk tests share: a small tmpfs to hold the gateway's database, and a writer
// that fills it to the last byte.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace full_disk {

// A tmpfs of `bytes` mounted on `dir` for the guard's life (detached at the end, so a file still
// open cannot keep it). Mounting needs root; `mounted()` tells whether it worked.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& dir, std::size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// Writes `path` until the file system refuses another byte; true when it did.
inline bool fill(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(64 * 1024, 'x');
  bool full = false;
  for (std::size_t chunk : {block.size(), std::size_t{4096}, std::size_t{1}}) {
    for (int i = 0; i < 100000; ++i) {
      if (std::fwrite(block.data(), 1, chunk, f) != chunk) {
        full = true;
        break;
      }
    }
  }
  std::fclose(f);
  return full;
}

}  // namespace full_disk
