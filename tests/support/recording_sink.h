#pragma once
// An event sink that keeps what components announce, for tests of one
// component without streams.
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/json.h"

namespace wf::test {

class RecordingSink final : public EventSink {
 public:
  // "hosts:<name> <json>", "all:<name> <json>", "guest:<id>:<name> <json>", "devices".
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  void toHosts(std::string_view name, const json::value& p) override { add("hosts:" + std::string(name), p); }
  void toEveryone(std::string_view name, const json::value& p) override {
    add("all:" + std::string(name), p);
  }
  void toGuest(const std::string& id, std::string_view name, const json::value& p) override {
    add("guest:" + id + ":" + std::string(name), p);
  }
  void devicesChanged() override {
    std::lock_guard lock(mu_);
    log_.push_back("devices");
  }

 private:
  void add(const std::string& head, const json::value& p) {
    std::lock_guard lock(mu_);
    log_.push_back(head + " " + marshal(p));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace wf::test
