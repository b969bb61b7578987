#include "core/access/pairing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/presence.h"
#include "core/random.h"
#include "core/server.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr size_t kNameLimit = 40;
constexpr size_t kClientLimit = 64;

Status okAnswer(net::ResponseWriter& w) {
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

}  // namespace

json::object PairPublic::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["os"] = os;
  o["ip"] = ip;
  o["code"] = code;
  o["at"] = at;
  o["expiresAt"] = expiresAt;
  return o;
}

std::string pairCode() {
  // Two random bytes give 0..65535; drawing again above 59999 keeps the
  // 10,000 codes equally likely.
  for (;;) {
    unsigned v = std::stoul(randomHex(2), nullptr, 16);
    if (v < 60000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04u", v % 10000);
      return buf;
    }
  }
}

bool acceptTruth(const json::value* v) { return jsTruthy(v); }

Status Server::pairRequestHandler(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  const json::object& b = *body;

  std::string client = cutRunes(jsString(field(b, "client")), kClientLimit);
  if (!validClientId(client)) return httpError(400, "Thiếu mã thiết bị");
  std::string name = cutRunes(trimSpace(jsString(field(b, "name"))), kNameLimit);
  if (name.empty()) name = "Thiết bị";
  std::string os = jsString(field(b, "os"));
  if (!isKnownOS(os)) os = guestOS(name, r.header("User-Agent"));

  auto created = pairs_.request(client, name, os, remoteIP(r.remoteAddr));
  if (!created) return created.takeError();
  desktop().PairRequested(created->name, created->code, HostConnected());
  json::object o;
  o["id"] = created->id;
  o["code"] = created->code;
  o["expiresAt"] = created->expiresAt;
  writeJSON(w, 200, o);
  return {};
}

Status Server::pairStatusHandler(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (r.method == "DELETE") {
    (void)pairs_.close(id, "cancelled");
    return okAnswer(w);
  }
  if (r.method != "GET") return httpError(405, "Phương thức không hỗ trợ");

  // The request id is 128 random bits that only the asking device and the
  // host pages ever see, so it proves the poller. A poll that names another
  // client id than the request's is still answered as if the request did
  // not exist; one that names none is the phone app's plain poll.
  std::string client = guestIdOf(r);
  std::optional<std::string> state = pairs_.state(id, client);
  if (!state) return httpError(404, "Yêu cầu ghép đôi đã hết hạn");
  json::object o;
  o["state"] = *state;
  if (*state == "accepted") o["token"] = withConfig([](const Config& c) { return c.Token; });
  writeJSON(w, 200, o);
  return {};
}

Status Server::pairRespond(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  std::string id = jsString(field(*body, "id"));
  bool accept = jsTruthy(field(*body, "accept"));
  std::string name = pairs_.nameOf(id);
  if (!pairs_.close(id, accept ? "accepted" : "declined")) return httpError(404, "Yêu cầu đã hết hạn");
  if (accept) events_.toHosts("notice", json::object{{"text", "Đã ghép đôi với " + name}});
  return okAnswer(w);
}

}  // namespace wf
