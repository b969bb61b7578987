#ifdef __APPLE__
#include <sys/param.h>
#include <unistd.h>

#include <string>

#include "core/desktop/platform.h"

namespace wf {

std::string_view osTag() { return "mac"; }

std::string_view fallbackDeviceName() { return "Mac"; }

std::vector<std::string> notifyCommand(std::string_view title, std::string_view body) {
  // Title and body are the script's run arguments, so no quoting is ever
  // needed inside the AppleScript text.
  return {"osascript",
          "-e",
          "on run argv",
          "-e",
          "display notification (item 2 of argv) with title (item 1 of argv)",
          "-e",
          "end run",
          std::string(title),
          std::string(body)};
}

std::vector<std::string> openCommand(std::string_view target) { return {"open", std::string(target)}; }

// The core runs in the user's login session, which always has a screen.
bool windowsCanOpen() { return true; }

std::optional<std::string> appBrowser() {
  for (const char* p : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
    if (access(p, F_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

std::vector<std::string> appWindowCommand(const std::string& browser, std::string_view url, int w, int h) {
  return {browser, "--app=" + std::string(url),
          "--window-size=" + std::to_string(w) + "," + std::to_string(h)};
}

}  // namespace wf
#endif
