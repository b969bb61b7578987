#pragma once
// A power cut for tests, under the code's own durability calls
// (DurabilityProbe in core/fsutil.h). It follows what the code flushes in
// some folders: a file's bytes when it is synced (and its name in its
// folder, as ext4 does), a folder's names when the folder is synced. cut()
// takes the image a power cut at that moment would leave: only synced names
// survive, and each file holds its synced bytes, with the bytes written
// since kept, dropped or torn (4 KiB blocks of the new bytes, the old ones
// or zeros, in any mix; the length either one) as POSIX allows. apply()
// writes that image onto the folders once the code under test is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/fsutil.h"

namespace wf::test {

class PowerCut : public DurabilityProbe {
 public:
  // The folders as they are now count as flushed.
  PowerCut(const std::vector<std::string>& dirs, unsigned seed) : rng_(seed) {
    for (const auto& d : dirs) {
      Dir dir{d, {}};
      for (auto& [name, ino] : listing(d)) {
        dir.durable[name] = ino;
        content_[ino] = readAll(joinPath(d, name));
      }
      dirs_.push_back(std::move(dir));
    }
    setDurabilityProbe(this);
  }
  ~PowerCut() override { setDurabilityProbe(nullptr); }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // The cut comes when the code reaches this point (durabilityPoint).
  void cutAt(std::string point) {
    std::lock_guard lock(mu_);
    point_ = std::move(point);
  }
  bool happened() {
    std::lock_guard lock(mu_);
    return image_.has_value();
  }

  void synced(int fd) override {
    std::lock_guard lock(mu_);
    if (image_) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      for (auto& d : dirs_) {
        struct stat dst {};
        if (::stat(d.path.c_str(), &dst) == 0 && dst.st_ino == st.st_ino) d.durable = listing(d.path);
      }
      return;
    }
    // Through a descriptor of its own: the code's may be open for writing only.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    content_[st.st_ino] = readAll(proc);
    char link[4096];
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return;
    std::string path(link, static_cast<size_t>(n));
    for (auto& d : dirs_) {
      if (dirName(path) == canonical(d.path)) d.durable[baseName(path)] = st.st_ino;
    }
  }

  void reached(std::string_view point) override {
    bool now;
    {
      std::lock_guard lock(mu_);
      now = !image_ && !point_.empty() && point == point_;
    }
    if (now) cut();
  }

  // The moment of the cut: what the disk would hold.
  void cut() {
    std::lock_guard lock(mu_);
    if (image_) return;
    std::map<ino_t, std::string> current;
    for (auto& d : dirs_) {
      for (auto& [name, ino] : listing(d.path)) current[ino] = readAll(joinPath(d.path, name));
    }
    Image img;
    for (auto& d : dirs_) {
      auto& files = img[d.path];
      for (auto& [name, ino] : d.durable) {
        auto base = content_.find(ino);
        std::string old = base == content_.end() ? std::string() : base->second;
        auto now = current.find(ino);
        files[name] = now == current.end() ? old : tear(old, now->second);
      }
    }
    image_ = std::move(img);
  }

  // Replaces what the folders hold with the image of the cut.
  void apply() {
    std::lock_guard lock(mu_);
    if (!image_) return;
    for (auto& [dir, files] : *image_) {
      for (auto& [name, ino] : listing(dir)) std::filesystem::remove(joinPath(dir, name));
      for (auto& [name, bytes] : files) std::ofstream(joinPath(dir, name), std::ios::binary) << bytes;
    }
  }

 private:
  using Image = std::map<std::string, std::map<std::string, std::string>>;
  struct Dir {
    std::string path;
    std::map<std::string, ino_t> durable;
  };

  static std::string canonical(const std::string& p) {
    std::error_code ec;
    return std::filesystem::canonical(p, ec).string();
  }
  static std::map<std::string, ino_t> listing(const std::string& dir) {
    std::map<std::string, ino_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out[e.path().filename().string()] = st.st_ino;
    }
    return out;
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // What a file holds after a cut when `old` was flushed and `now` written.
  std::string tear(const std::string& old, const std::string& now) {
    if (old == now) return old;
    constexpr size_t kBlock = 4096;
    std::string out = std::uniform_int_distribution<int>(0, 1)(rng_) ? now : old;
    for (size_t at = 0; at < out.size(); at += kBlock) {
      // Bytes that the flush already held and nobody rewrote stay; the rest
      // of the block is the new bytes, the old ones or zeros.
      const int pick = std::uniform_int_distribution<int>(0, 2)(rng_);
      for (size_t i = at; i < std::min(out.size(), at + kBlock); ++i) {
        if (i < old.size() && i < now.size() && old[i] == now[i]) continue;
        const std::string& from = pick == 0 ? now : old;
        out[i] = pick < 2 && i < from.size() ? from[i] : '\0';
      }
    }
    return out;
  }

  std::mutex mu_;
  std::mt19937 rng_;
  std::vector<Dir> dirs_;
  std::map<ino_t, std::string> content_;  // synced bytes of each file
  std::string point_;
  std::optional<Image> image_;
};

}  // namespace wf::test
