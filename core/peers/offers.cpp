// Incoming offers and the sessions they become: the token-free endpoints that
// another core (or another computer's host page through its relay) uses to
// send files here.
#include "core/peers/offers.h"

#include <poll.h>

#include <algorithm>
#include <cmath>

#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/intake/naming.h"
#include "core/intake/upload_store.h"
#include "core/net/server.h"
#include "core/peers/discovery.h"
#include "core/peers/offer_desk.h"
#include "core/random.h"
#include "core/server.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr const char* kBadOffer = "Yêu cầu không hợp lệ";
constexpr const char* kBadSession = "Phiên gửi không hợp lệ hoặc đã hết hạn";
constexpr const char* kOfferGone = "Yêu cầu đã hết hạn";

const json::object& asObject(const json::value* v) {
  static const json::object empty;
  return v && v->is_object() ? v->as_object() : empty;
}

Sender senderFrom(const json::object& from) {
  Sender s;
  s.ID = cutRunes(jsString(field(from, "id")), kSenderIdLimit);
  s.Name = cutRunes(truthyString(field(from, "name"), kPeerFallbackName), kSenderNameLimit);
  s.OS = cutRunes(truthyString(field(from, "os"), kSenderFallbackOs), kSenderOsLimit);
  s.Port = TruncatePort(jsNumber(field(from, "port")));
  if (s.Port == 0) s.Port = kDefaultPeerPort;
  return s;
}

}  // namespace

json::object FileInfo::toJson() const {
  json::object o;
  o["name"] = Name;
  o["size"] = Size;
  return o;
}

json::object Offer::toPublic() const {
  json::object o;
  o["id"] = id;
  json::object f;
  f["name"] = from.Name;
  f["os"] = from.OS;
  o["from"] = std::move(f);
  json::array list;
  for (const auto& fi : files) list.push_back(fi.toJson());
  o["files"] = std::move(list);
  o["totalSize"] = totalSize;
  o["at"] = atMs;
  o["expiresAt"] = atMs + timeout.count();
  return o;
}

Status Server::peerOffer(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  const json::object& b = *body;
  const json::object& from = asObject(field(b, "from"));
  const json::value* filesV = field(b, "files");
  const json::array* files = filesV && filesV->is_array() ? &filesV->as_array() : nullptr;
  if (!jsTruthy(field(from, "id")) || !files || files->empty()) return httpError(400, kBadOffer);

  Sender sender = senderFrom(from);
  // A computer that offers is reachable at the address it offered from, even
  // where broadcasts do not get through.
  discovery_->upsert(Peer{sender.ID, sender.Name, sender.OS, remoteIP(r.remoteAddr), sender.Port, {}});

  std::vector<FileInfo> list;
  double total = 0;
  size_t used = std::min(files->size(), kMaxOfferFiles);
  list.reserve(used);
  for (size_t i = 0; i < used; ++i) {
    const json::object& f = asObject(&(*files)[i]);
    FileInfo fi;
    fi.Name = SanitizeName(jsString(field(f, "name")));
    double size = jsNumber(field(f, "size"));
    fi.Size = std::isnan(size) || size <= 0 ? 0 : size;
    total += fi.Size;
    list.push_back(std::move(fi));
  }

  bool autoAccept = withConfig([](Config& c) { return c.AutoAccept; });
  if (autoAccept) {
    events_.toHosts("notice", json::object{{"text", "Đang nhận " + std::to_string(list.size()) + " tệp từ " +
                                                        sender.Name}});
    std::string id = offers_.createSession(sender, std::move(list));
    writeJSON(w, 200, json::object{{"accepted", true}, {"session", id}});
    return {};
  }

  auto offer = std::make_shared<Offer>();
  offer->id = randomHex(8);
  offer->from = sender;
  offer->files = std::move(list);
  offer->totalSize = total;
  offer->atMs = clock_.wallMs();
  offer->timeout = opt_.offerTimeout;
  json::object pub = offer->toPublic();

  desktop().OfferArrived(sender.Name, offer->files.size(), total, HostConnected());
  offers_.add(offer);
  std::string id = offer->id;
  events_.toHosts("offer", pub);

  for (;;) {
    {
      std::lock_guard lock(offer->resultMu);
      if (offer->result) {
        writeJSON(w, 200, *offer->result);
        return {};
      }
    }
    if (r.conn) {
      if (r.conn->wait(offer->signal.fd(), net::Duration(-1)) == net::Socket::Wake::PeerGone) {
        offers_.decide(id, false, "cancelled");
        return errDisconnected();
      }
    } else {
      pollfd p{offer->signal.fd(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    }
  }
}

Status Server::offerRespond(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  std::string id = jsString(field(*body, "offerId"));
  if (!offers_.decide(id, jsTruthy(field(*body, "accept")), "declined")) return httpError(404, kOfferGone);
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

Status Server::peerUpload(net::ResponseWriter& w, net::Request& r) {
  std::string sessionId = r.query.get("session");
  std::string owner = "session:" + sessionId;
  // "/api/peer/uploads/<id>[/...]": the fifth part of the path is the id.
  constexpr std::string_view prefix = "/api/peer/uploads/";
  if (r.path.size() > prefix.size() && r.path.starts_with(prefix)) {
    std::string rest = r.path.substr(prefix.size());
    std::string uploadId = rest.substr(0, rest.find('/'));
    if (!uploadId.empty()) return uploadRoute(w, r, owner, uploadId);
  }
  if (r.method != "POST") return httpError(405, "Phương thức không hỗ trợ");

  json::value rawIndex(r.query.get("index"));
  double index = jsNumber(&rawIndex);
  FileInfo file;
  SessionPtr session = offers_.sessionFile(sessionId, index, &file);
  if (!session) return httpError(403, kBadSession);

  auto body = readJSON(r);
  if (!body) return body.takeError();
  offers_.touch(session);
  double lastModified = jsNumber(field(*body, "lastModified"));
  if (std::isnan(lastModified)) lastModified = 0;
  int i = static_cast<int>(index);
  auto up = uploads_->init(owner, "index:" + std::to_string(i), saveDir(), file.Name, session->from.Name,
                           file.Size, lastModified, session, i);
  if (!up) return up.takeError();
  writeJSON(w, 200, uploads_->status(*up).toJson());
  return {};
}

}  // namespace wf
