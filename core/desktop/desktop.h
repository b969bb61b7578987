#pragma once
// The one way the core asks the person at the computer to notice something or
// to see a window or folder. Console mode uses BrowserDesktop (system
// notifications, app windows, the default browser); shell mode uses
// ShellDesktop, which hands windows and notifications to the native app as
// "shell" events.
//
// Every operation is fire-and-forget and may be called from any thread at any
// time; the implementations keep no mutable state. ShellDesktop sends through
// the event hub, which takes its stream lock: never call a Desktop while
// holding that lock.
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace wf {

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual void Notify(std::string_view title, std::string_view body) = 0;
  // A peer's offer waits for an answer. what: what it sends, as the offer
  // dialog says it ("Trip — 2.000 tệp, 1,2 GB", "3 tệp, 1,2 MB").
  // connected: whether a host page holds an event stream right now.
  virtual void OfferArrived(std::string_view fromName, std::string_view what, bool connected) = 0;
  virtual void OpenFolder(std::string_view path) = 0;
  virtual void OpenStage(std::string_view stageId) = 0;
  // A device asks to pair and shows code. connected as for OfferArrived.
  virtual void PairRequested(std::string_view deviceName, std::string_view code, bool connected) = 0;
  virtual void ShowMain() = 0;
  // Whether OpenStage can show the person a window here.
  virtual bool CanShowWindows() const { return true; }
};

// Title and body of the notice for an offer; what as for OfferArrived.
std::pair<std::string, std::string> offerNotice(std::string_view fromName, std::string_view what);
// Title and body of the notice for a pairing request.
std::pair<std::string, std::string> PairNotice(std::string_view deviceName, std::string_view code);

// Console mode. The switches WF_NO_NOTIFY, WF_NO_OPEN and WF_NO_WINDOW are read
// at each call (on when set to a non-empty value).
class BrowserDesktop final : public Desktop {
 public:
  // url: the host interface on loopback, "http://localhost:<port>/".
  explicit BrowserDesktop(std::string url);

  void Notify(std::string_view title, std::string_view body) override;
  void OfferArrived(std::string_view fromName, std::string_view what, bool connected) override;
  void OpenFolder(std::string_view path) override;
  void OpenStage(std::string_view stageId) override;
  void PairRequested(std::string_view deviceName, std::string_view code, bool connected) override;
  void ShowMain() override;
  // With WF_NO_WINDOW the windows go to the log, which is always there.
  bool CanShowWindows() const override;

  const std::string& url() const { return url_; }

 private:
  void openAppWindow(const std::string& address, int w, int h);

  const std::string url_;
};

// Shell mode: the native app owns every window and notification. sendShell
// delivers a "shell" payload to all host pages (the server passes a callback
// that calls toHosts("shell", payload)).
class ShellDesktop final : public Desktop {
 public:
  using SendShell = std::function<void(const boost::json::value&)>;
  explicit ShellDesktop(SendShell sendShell);

  void Notify(std::string_view title, std::string_view body) override;
  // The app learns of offers and pairing requests from their own events.
  void OfferArrived(std::string_view, std::string_view, bool) override {}
  void OpenFolder(std::string_view path) override;
  void OpenStage(std::string_view stageId) override;
  void PairRequested(std::string_view, std::string_view, bool) override {}
  void ShowMain() override;

 private:
  const SendShell sendShell_;
};

// Opens an address in the default browser or a folder in the file manager;
// failures are ignored.
void OpenExternal(std::string_view target);

}  // namespace wf
