#pragma once
// A Desktop that records every call as one line of text, for tests of the
// components that notify, open windows or folders. Thread-safe: callers may
// be request or timer threads.
#include <mutex>
#include <string>
#include <vector>

#include "core/desktop/desktop.h"

namespace wf::test {

class FakeDesktop final : public Desktop {
 public:
  void Notify(std::string_view title, std::string_view body) override {
    add("notify|" + std::string(title) + "|" + std::string(body));
  }
  void OfferArrived(std::string_view fromName, std::string_view what, bool connected) override {
    add("offer|" + std::string(fromName) + "|" + std::string(what) + "|" +
        (connected ? "connected" : "alone"));
  }
  void OpenFolder(std::string_view path) override { add("folder|" + std::string(path)); }
  void OpenStage(std::string_view stageId) override { add("stage|" + std::string(stageId)); }
  void PairRequested(std::string_view deviceName, std::string_view code, bool connected) override {
    add("pair|" + std::string(deviceName) + "|" + std::string(code) + "|" +
        (connected ? "connected" : "alone"));
  }
  void ShowMain() override { add("show"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace wf::test
