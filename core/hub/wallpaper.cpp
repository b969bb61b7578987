// The wallpaper: an image the person at the computer puts behind every page.
// It is stored in the state directory under a name that carries its version,
// so each version has its own address and browsers can keep it for ever.
#include <fcntl.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/intake/content.h"
#include "core/text.h"

namespace wf {
namespace {

constexpr int64_t kWallpaperLimit = 26'214'400;

const char* extensionFor(const std::string& type) {
  static const std::pair<const char*, const char*> kTypes[] = {{"image/jpeg", "jpg"},
                                                               {"image/png", "png"},
                                                               {"image/webp", "webp"},
                                                               {"image/gif", "gif"},
                                                               {"image/avif", "avif"}};
  for (const auto& [t, ext] : kTypes)
    if (type == t) return ext;
  return nullptr;
}

}  // namespace

// With cfgMu_ held. Only the last element of the stored name is used, so a
// hand-edited config.json can never make us delete or serve a file outside
// the state directory.
void Server::removeWallpaperLocked() {
  if (!cfg_.wallpaper) return;
  std::string name = baseName(cfg_.wallpaper->File);
  if (!name.empty() && name != "." && name != "..") ::unlink(joinPath(cfg_.dir, name).c_str());
  cfg_.wallpaper.reset();
}

Status Server::wallpaperFile(Call& c) {
  std::string file;
  {
    std::lock_guard lock(cfgMu_);
    if (cfg_.wallpaper) file = baseName(cfg_.wallpaper->File);
  }
  if (file.empty() || file == "." || file == "..") return httpError(404, "Chưa đặt hình nền");
  serveFile(c.w, c.r, joinPath(stateDir(), file), "", false, "private, max-age=31536000, immutable", true);
  return {};
}

Status Server::wallpaperPut(Call& c) {
  net::Request& r = c.r;
  {
    std::string type = r.header("Content-Type");
    type = toLowerASCII(trimSpace(type.substr(0, type.find(';'))));
    const char* ext = extensionFor(type);
    if (ext == nullptr) return httpError(415, "Chỉ dùng được ảnh JPG, PNG, WebP, GIF hoặc AVIF");
    if (r.contentLength > kWallpaperLimit) return httpError(413, "Ảnh nền tối đa 25 MB");
    int64_t v = clock_.wallMs();
    std::string name = "wallpaper-" + std::to_string(v) + "." + ext;
    std::string path = joinPath(stateDir(), name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return sysError("open", path, errno);
    int64_t total = 0;
    bool failed = false;
    std::string buf(size_t{256} * 1024, '\0');
    while (total <= kWallpaperLimit) {
      size_t want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), kWallpaperLimit + 1 - total));
      net::IoResult rr = r.read(buf.data(), want);
      if (!rr.ok()) {
        failed = true;
        break;
      }
      if (rr.n == 0) break;
      if (writeAll(fd, buf.data(), rr.n) != 0) {
        failed = true;
        break;
      }
      total += static_cast<int64_t>(rr.n);
    }
    // On the disk before config.json names it.
    if (!failed && total <= kWallpaperLimit && syncFd(fd) != 0) failed = true;
    if (::close(fd) != 0) failed = true;
    if (total > kWallpaperLimit) {
      ::unlink(path.c_str());
      return httpError(413, "Ảnh nền tối đa 25 MB");
    }
    if (failed) {
      ::unlink(path.c_str());
      return internalError("Mất kết nối khi tải ảnh lên");
    }
    Status saved = withConfig([&](Config& cfg) -> Status {
      removeWallpaperLocked();
      cfg.wallpaper = Wallpaper{name, v};
      return cfg.Save();
    });
    if (!saved) return saved;
  }
  return themeChanged(c);
}

Status Server::wallpaperDelete(Call& c) {
  Status saved = withConfig([&](Config& cfg) -> Status {
    // None set: nothing to remove or save; the pages hear the theme anyway.
    if (!cfg.wallpaper) return {};
    removeWallpaperLocked();
    return cfg.Save();
  });
  if (!saved) return saved;
  return themeChanged(c);
}

// Tells every page and answers with the new theme.
Status Server::themeChanged(Call& c) {
  json::object theme = themeJson();
  toEveryone("theme", theme);
  json::object o;
  o["ok"] = true;
  o["theme"] = std::move(theme);
  writeJSON(c.w, 200, o);
  return {};
}

}  // namespace wf
