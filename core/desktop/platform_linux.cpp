#ifndef __APPLE__
// Linux counterparts of the macOS programs: notify-send for notifications,
// xdg-open for addresses and folders, and a Chromium-family browser from PATH
// for app windows.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/desktop/platform.h"

namespace wf {
namespace {

// The full path of an executable regular file called name in a PATH
// directory, as execvp would find it.
std::optional<std::string> findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory.
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// &, < and > as entities: the text shows as written where markup is read.
std::string markupEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view osTag() { return "linux"; }

std::string_view fallbackDeviceName() { return "Linux"; }

std::vector<std::string> notifyCommand(std::string_view title, std::string_view body) {
  // "--" keeps a title that starts with "-" from being read as an option.
  // Notification daemons may read the body as a subset of HTML, so names in
  // it are escaped; the title (summary) is plain text to every daemon.
  return {"notify-send", "-a", "Wayfern", "--", std::string(title), markupEscaped(body)};
}

std::vector<std::string> openCommand(std::string_view target) { return {"xdg-open", std::string(target)}; }

bool windowsCanOpen() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::optional<std::string> appBrowser() {
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                           "microsoft-edge", "brave-browser"}) {
    if (auto p = findOnPath(name)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> appWindowCommand(const std::string& browser, std::string_view url, int w, int h) {
  return {browser, "--app=" + std::string(url),
          "--window-size=" + std::to_string(w) + "," + std::to_string(h)};
}

}  // namespace wf
#endif
