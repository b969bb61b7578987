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

// More waiting requests than this would only bury the host's dialog; a
// device that asks again replaces its own request instead of adding one.
constexpr int kMaxPending = 3;
constexpr size_t kNameLimit = 40;
constexpr size_t kClientLimit = 64;

const char* const kKnownOS[] = {"iphone", "ipad", "android", "mac", "windows", "other"};

std::atomic<uint64_t> pairSeq{0};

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

bool acceptTruth(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_double()) return v->as_double() != 0 && !std::isnan(v->as_double());
  if (v->is_int64()) return v->as_int64() != 0;
  if (v->is_uint64()) return v->as_uint64() != 0;
  if (v->is_string()) return !v->as_string().empty();
  return true;  // objects and lists
}

// With mu_ held.
void Server::finishPairLocked(const std::shared_ptr<PairRequest>& p, const std::string& state) {
  p->state = state;
  p->timer.cancel();
  // The outcome stays readable for a while so the device's next poll sees
  // it; then the request is forgotten.
  std::weak_ptr<PairRequest> weak = p;
  p->timer = timers().after(opt_.pairRetention, [this, id = p->pub.id, weak] {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(id);
    if (it != pairs_.end() && it->second == weak.lock()) pairs_.erase(it);
  });
}

// Answering and expiry may race: only a request that is still pending
// changes, so exactly one of them closes it and announces it.
bool Server::closePair(const std::string& id, const std::string& state) {
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(id);
    if (it == pairs_.end() || it->second->state != "pending") return false;
    finishPairLocked(it->second, state);
  }
  toHosts("pair-closed", json::object{{"id", id}});
  return true;
}

json::array Server::pairList() {
  std::lock_guard lock(mu_);
  std::vector<const PairRequest*> pending;
  for (const auto& [id, p] : pairs_)
    if (p->state == "pending") pending.push_back(p.get());
  std::sort(pending.begin(), pending.end(), [](const PairRequest* a, const PairRequest* b) {
    return a->pub.at != b->pub.at ? a->pub.at < b->pub.at : a->seq < b->seq;
  });
  json::array out;
  for (const auto* p : pending) out.push_back(p->pub.toJson());
  return out;
}

Status Server::pairRequestHandler(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  const json::object& b = *body;

  std::string client = cutRunes(jsString(field(b, "client")), kClientLimit);
  if (!validClientId(client)) return httpError(400, "Thiếu mã thiết bị");
  std::string name = cutRunes(trimSpace(jsString(field(b, "name"))), kNameLimit);
  if (name.empty()) name = "Thiết bị";
  std::string os = jsString(field(b, "os"));
  if (std::find(std::begin(kKnownOS), std::end(kKnownOS), os) == std::end(kKnownOS))
    os = guestOS(name, r.header("User-Agent"));

  std::vector<std::string> replaced;
  std::shared_ptr<PairRequest> created;
  {
    std::lock_guard lock(mu_);
    int others = 0;
    for (const auto& [id, p] : pairs_) {
      if (p->state != "pending") continue;
      if (p->client == client) {
        // The same device asking again: its new request replaces the old.
        finishPairLocked(p, "cancelled");
        replaced.push_back(id);
      } else {
        ++others;
      }
    }
    if (others < kMaxPending) {
      created = std::make_shared<PairRequest>();
      PairPublic& pub = created->pub;
      pub.id = randomHex(16);
      pub.name = name;
      pub.os = os;
      pub.ip = remoteIP(r.remoteAddr);
      pub.code = pairCode();
      pub.at = nowMillis();
      pub.expiresAt = pub.at + opt_.pairLifetime.count();
      created->client = client;
      created->seq = pairSeq++;
      created->timer = timers().after(opt_.pairLifetime, [this, id = pub.id] { closePair(id, "expired"); });
      pairs_[pub.id] = created;
    }
  }
  for (const auto& id : replaced) toHosts("pair-closed", json::object{{"id", id}});
  if (!created) return httpError(429, "Máy tính đang có nhiều yêu cầu ghép đôi. Hãy thử lại sau ít phút.");

  toHosts("pair", created->pub.toJson());
  desktop().PairRequested(created->pub.name, created->pub.code, HostConnected());
  json::object o;
  o["id"] = created->pub.id;
  o["code"] = created->pub.code;
  o["expiresAt"] = created->pub.expiresAt;
  writeJSON(w, 200, o);
  return {};
}

Status Server::pairStatusHandler(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (r.method == "DELETE") {
    (void)closePair(id, "cancelled");
    return okAnswer(w);
  }
  if (r.method != "GET") return httpError(405, "Phương thức không hỗ trợ");

  // The request id is 128 random bits that only the asking device and the
  // host pages ever see, so it proves the poller. A poll that names another
  // client id than the request's is still answered as if the request did
  // not exist; one that names none is the phone app's plain poll.
  std::string client = guestIdOf(r);
  std::string state;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(id);
    if (it == pairs_.end() || (!client.empty() && client != it->second->client))
      return httpError(404, "Yêu cầu ghép đôi đã hết hạn");
    state = it->second->state;
  }
  json::object o;
  o["state"] = state;
  if (state == "accepted") o["token"] = withConfig([](const Config& c) { return c.Token; });
  writeJSON(w, 200, o);
  return {};
}

Status Server::pairRespond(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  std::string id = jsString(field(*body, "id"));
  bool accept = acceptTruth(field(*body, "accept"));
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(id);
    if (it != pairs_.end()) name = it->second->pub.name;
  }
  if (!closePair(id, accept ? "accepted" : "declined")) return httpError(404, "Yêu cầu đã hết hạn");
  if (accept) toHosts("notice", json::object{{"text", "Đã ghép đôi với " + name}});
  return okAnswer(w);
}

}  // namespace wf
