#include "cmd/wfcore/cli_client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/fsutil.h"
#include "core/hub/config.h"
#include "core/text.h"
#include "core/values.h"

namespace wf::cli {
namespace {

using namespace std::chrono_literals;

// Answers of the host API are small JSON objects; the state snapshot is the
// largest (received list, devices) and stays far below this.
constexpr size_t kAnswerLimit = 8 << 20;

std::optional<int> portFrom(const json::value& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.to_number<double>();
  if (d < 1 || d > 65535 || std::floor(d) != d) return std::nullopt;
  return static_cast<int>(d);
}

Error unreachable(const Error& e) { return Error{0, e.message, std::nullopt, false}; }

Result<json::object> answer(Result<net::ClientResponse> resp) {
  if (!resp) return unreachable(resp.error());
  auto body = resp->readAll(kAnswerLimit);
  if (!body) return unreachable(body.error());
  auto v = parseJSON(*body);
  json::object o;
  if (v && v->is_object()) o = std::move(v->as_object());
  if (resp->status < 200 || resp->status > 299) {
    std::string text = textField(o, "error");
    if (text.empty()) text = "HTTP " + std::to_string(resp->status);
    return httpError(resp->status, text);
  }
  if (!v || !v->is_object()) return Error{0, "câu trả lời không đọc được", std::nullopt, false};
  return o;
}

}  // namespace

int configuredPort() {
  if (const char* env = std::getenv("WF_PORT"); env && *env) {
    // Read as the core reads it.
    if (auto p = parseDecimal(env); p && *p > 0 && *p <= INT32_MAX) return static_cast<int>(*p);
  }
  if (auto text = readFile(joinPath(ConfigDir(), "config.json"))) {
    auto v = parseJSON(*text);
    if (v && v->is_object()) {
      const json::object& o = v->as_object();
      // The core also takes a key written in another letter case.
      if (auto it = o.find("port"); it != o.end()) {
        if (auto p = portFrom(it->value())) return *p;
      } else {
        for (const auto& kv : o) {
          if (toLowerASCII(kv.key()) == "port")
            if (auto p = portFrom(kv.value())) return *p;
        }
      }
    }
  }
  return kDefaultPort;
}

void EventParser::feed(std::string_view bytes) { buf_.append(bytes); }

std::optional<Event> EventParser::next() {
  for (;;) {
    // Records end with an empty line; the core writes "\n" line ends.
    size_t end = buf_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string record = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    Event e;
    bool hasData = false;
    size_t pos = 0;
    while (pos <= record.size()) {
      size_t nl = record.find('\n', pos);
      std::string line = record.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? record.size() + 1 : nl + 1;
      if (line.starts_with("event:")) {
        e.name = trimSpace(line.substr(6));
      } else if (line.starts_with("data:")) {
        std::string d = line.substr(5);
        if (!d.empty() && d[0] == ' ') d.erase(0, 1);
        if (hasData) e.data += '\n';
        e.data += d;
        hasData = true;
      }
    }
    if (hasData) return e;
  }
}

std::optional<Event> EventStream::next() {
  for (;;) {
    if (auto e = parser_.next()) return e;
    char buf[16 * 1024];
    net::IoResult r = resp_.read(buf, sizeof buf);
    if (!r.ok() || r.n == 0) return std::nullopt;
    parser_.feed(std::string_view(buf, r.n));
  }
}

net::ClientRequest LocalCore::request(std::string method, std::string target) const {
  net::ClientRequest req;
  req.method = std::move(method);
  req.host = "127.0.0.1";
  req.port = port_;
  req.target = std::move(target);
  // The core refuses requests that change something without this header.
  req.headers.set("X-WF-Client", "wfcore-cli");
  req.connectTimeout = 3s;
  req.idleTimeout = 30s;
  return req;
}

bool LocalCore::running() const {
  net::ClientRequest req = request("GET", "/api/info");
  req.overallTimeout = 2s;
  auto o = answer(net::Do(std::move(req)));
  return o && textField(*o, "app") == "wayfern";
}

Result<json::object> LocalCore::get(const std::string& target) const {
  return answer(net::Do(request("GET", target)));
}

Result<json::object> LocalCore::post(const std::string& target, const json::object& body,
                                     net::Duration idle) const {
  net::ClientRequest req = request("POST", target);
  req.idleTimeout = idle;
  req.headers.set("Content-Type", "application/json");
  req.body = marshal(body);
  return answer(net::Do(std::move(req)));
}

Result<EventStream> LocalCore::events() const {
  net::ClientRequest req = request("GET", "/api/events");
  // The core pings every 20 s; a minute of silence means it is gone.
  req.idleTimeout = 60s;
  auto resp = net::Do(std::move(req));
  if (!resp) return unreachable(resp.error());
  if (resp->status != 200) return httpError(resp->status, "HTTP " + std::to_string(resp->status));
  return EventStream(std::move(*resp));
}

Result<json::array> deviceList(const LocalCore& core) {
  auto state = core.get("/api/state");
  if (!state) return state.takeError();
  auto it = state->find("devices");
  if (it == state->end() || !it->value().is_array()) return json::array{};
  return std::move(it->value().as_array());
}

}  // namespace wf::cli
