// The pairing endpoints: a phone asks with a code, reads its outcome, and the
// host answers.
#include "core/access/pairing.h"
#include "core/access/pairing_desk.h"
#include "core/desktop/desktop.h"
#include "core/hub/server.h"
#include "core/net/presence.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr size_t kNameLimit = 40;
constexpr size_t kClientLimit = 64;

}  // namespace

Status Server::pairRequest(Call& c) {
  const net::Request& r = c.r;
  const json::object& b = c.body;
  std::string client = cutRunes(jsString(field(b, "client")), kClientLimit);
  if (!validClientId(client)) return httpError(400, "Thiếu mã thiết bị");
  std::string name = cutRunes(trimSpace(cleanDisplayName(jsString(field(b, "name")))), kNameLimit);
  if (name.empty()) name = "Thiết bị";
  std::string os = jsString(field(b, "os"));
  if (!isKnownOS(os)) os = guestOS(name, r.header("User-Agent"));

  const std::string ip = remoteIP(r.remoteAddr);
  bool again = false;
  auto created = pairs_.request(client, name, os, ip, &again);
  if (!created) return created.takeError();
  if (!again && mayNotify(ip)) desktop().PairRequested(created->name, created->code, HostConnected());
  json::object o;
  o["id"] = created->id;
  o["code"] = created->code;
  o["expiresAt"] = created->expiresAt;
  writeJSON(c.w, 200, o);
  return {};
}

Status Server::pairCancel(Call& c) {
  (void)pairs_.close(c.params.get("id"), "cancelled");
  return okAnswer(c.w);
}

Status Server::pairStatus(Call& c) {
  const std::string& id = c.params.get("id");
  // The request id is 128 random bits that only the asking device and the
  // host pages ever see, so it proves the poller. A poll that names another
  // client id than the request's is still answered as if the request did
  // not exist; one that names none is the phone app's plain poll.
  std::string client = guestIdOf(c.r);
  std::optional<std::string> state = pairs_.state(id, client);
  if (!state) return httpError(404, "Yêu cầu ghép đôi đã hết hạn");
  json::object o;
  o["state"] = *state;
  if (*state == "accepted") o["token"] = token();
  writeJSON(c.w, 200, o);
  return {};
}

Status Server::pairRespond(Call& c) {
  std::string id = jsString(field(c.body, "id"));
  bool accept = jsTruthy(field(c.body, "accept"));
  std::string name = pairs_.nameOf(id);
  if (!pairs_.close(id, accept ? "accepted" : "declined")) return httpError(404, "Yêu cầu đã hết hạn");
  if (accept) events_.toHosts("notice", json::object{{"text", "Đã ghép đôi với " + name}});
  return okAnswer(c.w);
}

}  // namespace wf
