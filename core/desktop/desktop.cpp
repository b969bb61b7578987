#include "core/desktop/desktop.h"

#include <boost/json/object.hpp>
#include <cstdlib>
#include <string>

#include "core/desktop/launcher.h"
#include "core/desktop/platform.h"
#include "core/log.h"

namespace wf {
namespace {

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

constexpr int kNoticeWindowW = 520;
constexpr int kNoticeWindowH = 720;
constexpr int kStageWindowW = 480;
constexpr int kStageWindowH = 700;

}  // namespace

std::pair<std::string, std::string> offerNotice(std::string_view fromName, std::string_view what) {
  std::string title(fromName);
  title += " muốn gửi ";
  title.append(what);
  title += " cho bạn";
  std::string body = "Bấm Nhận hoặc Từ chối trong cửa sổ Wayfern";
  return {std::move(title), std::move(body)};
}

std::pair<std::string, std::string> PairNotice(std::string_view deviceName, std::string_view code) {
  std::string title(deviceName);
  title += " muốn ghép đôi với máy này";
  std::string body = "Mã ";
  body.append(code);
  body += " · kiểm tra mã giống trên ";
  body.append(deviceName);
  body += " rồi bấm Đồng ý trong cửa sổ Wayfern";
  return {std::move(title), std::move(body)};
}

// Without a browser, file manager or notifier (a server, a bare terminal) the
// person gets one plain line in the log instead of the programs' own errors.
void OpenExternal(std::string_view target) {
  auto tell = [line = "  (không mở được) " + std::string(target)] { logLine(line); };
  if (!startProgram(openCommand(target), tell)) tell();
}

BrowserDesktop::BrowserDesktop(std::string url) : url_(std::move(url)) {}

void BrowserDesktop::Notify(std::string_view title, std::string_view body) {
  if (switchOn("WF_NO_NOTIFY")) return;
  std::string line = "  (thông báo) ";
  line.append(title);
  line += ": ";
  line.append(body);
  auto tell = [line = std::move(line)] { logLine(line); };
  if (!startProgram(notifyCommand(title, body), tell)) tell();
}

void BrowserDesktop::OfferArrived(std::string_view fromName, std::string_view what, bool connected) {
  auto [title, body] = offerNotice(fromName, what);
  Notify(title, body);
  if (!connected) openAppWindow(url_, kNoticeWindowW, kNoticeWindowH);
}

void BrowserDesktop::PairRequested(std::string_view deviceName, std::string_view code, bool connected) {
  auto [title, body] = PairNotice(deviceName, code);
  Notify(title, body);
  if (!connected) openAppWindow(url_, kNoticeWindowW, kNoticeWindowH);
}

void BrowserDesktop::OpenFolder(std::string_view path) { OpenExternal(path); }

void BrowserDesktop::OpenStage(std::string_view stageId) {
  openAppWindow(url_ + "?stage=" + std::string(stageId), kStageWindowW, kStageWindowH);
}

bool BrowserDesktop::CanShowWindows() const { return switchOn("WF_NO_WINDOW") || windowsCanOpen(); }

void BrowserDesktop::ShowMain() {
  if (switchOn("WF_NO_OPEN")) return;
  OpenExternal(url_);
}

void BrowserDesktop::openAppWindow(const std::string& address, int w, int h) {
  if (switchOn("WF_NO_WINDOW")) {
    logLine("  (cửa sổ) " + address);
    return;
  }
  if (auto browser = appBrowser()) {
    if (startProgram(appWindowCommand(*browser, address, w, h))) return;
  }
  OpenExternal(address);
}

ShellDesktop::ShellDesktop(SendShell sendShell) : sendShell_(std::move(sendShell)) {}

// The payload keys are inserted in byte-wise ascending order: maps are
// written with sorted keys and the writer keeps insertion order.
void ShellDesktop::Notify(std::string_view title, std::string_view body) {
  boost::json::object o;
  o["body"] = body;
  o["title"] = title;
  o["type"] = "notify";
  sendShell_(o);
}

void ShellDesktop::OpenStage(std::string_view stageId) {
  boost::json::object o;
  o["stage"] = stageId;
  o["type"] = "window";
  sendShell_(o);
}

void ShellDesktop::ShowMain() {
  boost::json::object o;
  o["type"] = "show";
  sendShell_(o);
}

void ShellDesktop::OpenFolder(std::string_view path) { OpenExternal(path); }

}  // namespace wf
