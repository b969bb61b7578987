#pragma once
// The terminal commands' side of the core: they talk to the core that runs on
// this computer over loopback, so every request carries the host role, the
// same as the host page's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/net/client.h"
#include "core/result.h"
#include "core/values.h"

namespace wf::cli {

inline constexpr const char* kCoreNotRunning = "Wayfern chưa chạy trên máy này: mở ứng dụng hoặc chạy wfcore";

// Exit statuses shared by the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoCore = 3;
inline constexpr int kExitInterrupted = 130;

// The port the core listens on, found the way the core finds it: WF_PORT,
// else "port" of config.json in the state directory (WF_CONFIG_DIR), else
// the default. Reads the file only; never creates or changes anything.
int configuredPort();

// One event of an event stream.
struct Event {
  std::string name;
  std::string data;
};

// Cuts an event-stream body into events as its bytes arrive. Comments
// (": ping") and the "retry" record are skipped; several "data" lines of one
// event are joined with line feeds.
class EventParser {
 public:
  void feed(std::string_view bytes);
  std::optional<Event> next();

 private:
  std::string buf_;
};

class EventStream {
 public:
  explicit EventStream(net::ClientResponse resp) : resp_(std::move(resp)) {}
  // Blocks until the next event; none when the core ended the stream or the
  // connection broke.
  std::optional<Event> next();

 private:
  net::ClientResponse resp_;
  EventParser parser_;
};

// Errors: status 0 when the core could not be reached or its answer could not
// be read; otherwise the answer's status and its "error" text.
class LocalCore {
 public:
  explicit LocalCore(int port) : port_(port) {}
  int port() const { return port_; }

  // True when a Wayfern core answers on the port.
  bool running() const;
  Result<json::object> get(const std::string& target) const;
  // idle: the longest wait for the answer (a send to a computer may wait
  // for its user).
  Result<json::object> post(const std::string& target, const json::object& body,
                            net::Duration idle = net::Duration(30'000)) const;
  // The host event stream, once the core has answered its head.
  Result<EventStream> events() const;

 private:
  net::ClientRequest request(std::string method, std::string target) const;
  int port_;
};

// The devices the core sees, as the host page gets them.
Result<json::array> deviceList(const LocalCore& core);

// A device row's fields as text ("" when absent or not text).
using wf::textField;

}  // namespace wf::cli
