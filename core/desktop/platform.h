#pragma once
// The few things the desktop layer needs from the operating system: which
// programs show a notification, open an address or folder, or open an app
// window. Each platform file builds argument lists only; starting them is the
// launcher's job. Everything here is pure or reads the file system and the
// environment, and may be called from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wf {

// "mac" on macOS, "linux" on Linux.
std::string_view osTag();

// The device name to use when the host name is empty.
std::string_view fallbackDeviceName();

// Shows a notification. Title and body travel as arguments, never inside a
// script, so quotes and backslashes reach the notification unchanged. Where
// the body may be read as markup (notify-send), it is escaped for it first.
std::vector<std::string> notifyCommand(std::string_view title, std::string_view body);

// Opens an address in the default browser, or a folder in the file manager.
std::vector<std::string> openCommand(std::string_view target);

// A Chromium-family browser able to open app windows, if one is installed.
std::optional<std::string> appBrowser();

// Whether this session can show a window at all: a Linux machine without a
// graphical session (a server, a bare console) cannot.
bool windowsCanOpen();

// Opens url in an app window of w by h pixels with the given browser.
std::vector<std::string> appWindowCommand(const std::string& browser, std::string_view url, int w, int h);

}  // namespace wf
