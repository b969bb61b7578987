// The endpoints of the peer side: offers from other cores and their uploads,
// the host's answer to an offer, typed addresses and sends from the host page.
#include <poll.h>

#include <cmath>

#include "core/desktop/desktop.h"
#include "core/folders.h"
#include "core/hub/server.h"
#include "core/intake/sent_history.h"
#include "core/intake/texts.h"
#include "core/intake/upload_store.h"
#include "core/naming.h"
#include "core/net/presence.h"
#include "core/peers/discovery.h"
#include "core/peers/manual.h"
#include "core/peers/offer_desk.h"
#include "core/peers/offers.h"
#include "core/peers/peer_links.h"
#include "core/peers/sender.h"
#include "core/random.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr const char* kBadOffer = "Yêu cầu không hợp lệ";
constexpr const char* kBadSession = "Phiên gửi không hợp lệ hoặc đã hết hạn";
constexpr const char* kOfferGone = "Yêu cầu đã hết hạn";
constexpr const char* kTooManyOffers =
    "Máy này đang có quá nhiều yêu cầu gửi tệp chờ trả lời, hãy thử lại sau";
constexpr const char* kFileAlreadyReceived = "Tệp này đã được nhận xong";

// Gives a reference into the parsed body or, for a missing value or another type, to one shared
// empty object, so field lookups on the result find nothing instead of failing. The reference is
// good only while the body lives.
const json::object& asObject(const json::value* v) {
  static const json::object empty;
  return v && v->is_object() ? v->as_object() : empty;
}

// Builds the sender from what the other side claims about itself. Empty fields get fallbacks
// except the id, which peerOffer checks before it calls this. Fp is not set here: it comes from
// the connection, never from the body.
Sender senderFrom(const json::object& from) {
  Sender s;
  s.ID = cutRunes(jsString(field(from, "id")), kSenderIdLimit);
  // Invisible format characters could make one name look like another.
  s.Name = cutRunes(cleanDisplayName(truthyString(field(from, "name"), kPeerFallbackName)), kSenderNameLimit);
  // Cleaning can empty a name that was not empty before, so the fallback is applied a second time.
  if (s.Name.empty()) s.Name = kPeerFallbackName;
  s.OS = cutRunes(truthyString(field(from, "os"), kSenderFallbackOs), kSenderOsLimit);
  // Only a port of 0 is replaced here. One that is too large passes through, and peerOffer refuses
  // it.
  s.Port = TruncatePort(jsNumber(field(from, "port")));
  if (s.Port == 0) s.Port = kDefaultPeerPort;
  return s;
}

// The client certificate of the connection a request came on ("" for
// plain HTTP or none).
std::string clientFingerprint(const net::Request& r) {
  return r.conn ? r.conn->socket().peerFingerprint() : std::string();
}

}  // namespace

// Compares the certificate of this connection with the one the offer came with. Plain HTTP gives
// "" on both sides, so a session offered that way cannot be continued over a connection that shows
// a certificate, nor the other way round. A null session has nobody to compare with and passes:
// this checks identity, not that the session exists.
Status Server::sameSender(const Call& c, const SessionPtr& session) const {
  if (session && session->from.Fp != clientFingerprint(c.r)) return httpError(403, kChangedIdentity);
  return {};
}

// Checks the sender first, then the files, and only then asks the host. The answer goes out on
// this same request, which stays open until someone decides, unless the settings accept the sender
// unasked.
Status Server::peerOffer(Call& c) {
  net::ResponseWriter& w = c.w;
  net::Request& r = c.r;
  const json::object& b = c.body;
  const json::object& from = asObject(field(b, "from"));
  const json::value* filesV = field(b, "files");
  const json::array* files = filesV && filesV->is_array() ? &filesV->as_array() : nullptr;
  // A text offer carries "text" instead of "files".
  const json::value* text = filesV ? nullptr : field(b, "text");
  // "files" wins whenever it is present: {"files": [], "text": "hi"} is not a text offer, and its
  // empty list is refused with 400.
  bool textOffer = text && text->is_string();
  if (!jsTruthy(field(from, "id")) || (!textOffer && (!files || files->empty())))
    return httpError(400, kBadOffer);

  Sender sender = senderFrom(from);
  // A port no socket has is refused, never truncated when connecting; no
  // one else may speak as this computer.
  if (PortTooLarge(sender.Port) || sender.ID == self().ID) return httpError(400, kBadOffer);
  // Over TLS only in the name its certificate is bound to; in plain HTTP
  // only for an id never seen with TLS.
  sender.Fp = clientFingerprint(r);
  if (auto st = links_->admit(sender.ID, sender.Name, sender.Fp); !st) return st;
  std::string ip = remoteIP(r.remoteAddr);
  // Comes before discovery_->claim, so an address turned away here claims no row in the peer
  // table.
  if (!offers_.admit(ip)) return httpError(429, kTooManyOffers);
  if (textOffer) {
    discovery_->claim(Peer{sender.ID, sender.Name, sender.OS, ip, sender.Port, {}});
    return peerTextOffer(c, sender, text->as_string());
  }

  std::vector<FileInfo> list;
  double total = 0;
  // Entries past the limit are left out of the list, so the total and the summary shown to the
  // host do not count them.
  size_t used = std::min(files->size(), kMaxOfferFiles);
  list.reserve(used);
  for (size_t i = 0; i < used; ++i) {
    // An entry that is not an object is kept as one without fields, not skipped: uploads name
    // their file by its index, so positions must match the sender's list.
    const json::object& f = asObject(&(*files)[i]);
    FileInfo fi;
    fi.Name = SanitizeName(jsString(field(f, "name")));
    // One bad folder refuses the whole offer before anyone is asked.
    Result<std::vector<std::string>> dir = ParseDir(jsString(field(f, "dir")));
    if (!dir) return dir.takeError();
    fi.Dir = JoinDir(*dir);
    double size = jsNumber(field(f, "size"));
    // A size that is negative or not a number counts as 0. A single NaN added to the total would
    // make the whole total NaN.
    fi.Size = std::isnan(size) || size <= 0 ? 0 : size;
    total += fi.Size;
    list.push_back(std::move(fi));
  }
  // A computer that offers is reachable at the address it offered from, even
  // where broadcasts do not get through; a known one moves there only once
  // it answers there.
  discovery_->claim(Peer{sender.ID, sender.Name, sender.OS, ip, sender.Port, {}});

  if (acceptsWithoutAsking(sender.ID)) {
    // The summary reads the list before createSession takes it over; in the other order it would
    // describe an emptied list.
    events_.toHosts("notice",
                    json::object{{"text", "Đang nhận " + offerSummaryText(list) + " từ " + sender.Name}});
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

  offer->ip = ip;
  if (!offers_.add(offer)) return httpError(429, kTooManyOffers);
  if (mayNotify(ip)) {
    desktop().OfferArrived(sender.Name, offerNoticeText(offer->files), HostConnected());
  }
  // Sent only once offers_.add has taken the offer: a page may answer at once, and offerRespond
  // must then find the id.
  events_.toHosts("offer", pub);
  auto answer = awaitDecision(r, offer);
  if (!answer) return answer.takeError();
  writeJSON(w, 200, *answer);
  return {};
}

// Holds the sender's request until the offer has a result. The result is looked at before each
// wait, so a decision made before the first wait is not missed, and a wake without a result just
// goes round again. Both waits are unlimited: offer->timeout is not applied here, so whoever ends
// the offer must set the result and raise the signal.
Result<json::object> Server::awaitDecision(net::Request& r, const std::shared_ptr<Offer>& offer) {
  for (;;) {
    {
      std::lock_guard lock(offer->resultMu);
      if (offer->result) return *offer->result;
    }
    if (r.conn) {
      // The sender hung up. The offer is closed as cancelled so that it does not stay open with
      // nobody waiting for its answer.
      if (r.conn->wait(offer->signal.fd(), net::Duration(-1)) == net::Socket::Wake::PeerGone) {
        offers_.decide(offer->id, false, "cancelled");
        return errDisconnected();
      }
    } else {
      // With no connection to watch, only the signal ends the wait. The return value does not
      // matter, since an interrupted poll leads back to the check of the result.
      pollfd p{offer->signal.fd(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    }
  }
}

Status Server::offerFiles(Call& c) {
  auto files = offers_.files(c.params.get("id"));
  if (!files) return httpError(404, kOfferGone);
  writeJSON(c.w, 200, json::object{{"files", std::move(*files)}});
  return {};
}

Status Server::offerRespond(Call& c) {
  std::string id = jsString(field(c.body, "offerId"));
  // The sender gets its answer through the request that awaitDecision holds, not through this
  // response. A failed decide means that the offer can no longer be answered.
  if (!offers_.decide(id, jsTruthy(field(c.body, "accept")), "declined")) return httpError(404, kOfferGone);
  return okAnswer(c.w);
}

// "/api/peer/uploads/<id>[/...]": what follows the id is ignored.
Status Server::peerUploadItem(Call& c) {
  // Index 0 serves only to find the session: peerOffer refuses an empty list, so each file session
  // has a first file.
  if (auto st = sameSender(c, offers_.sessionFile(c.r.query.get("session"), 0, nullptr)); !st) return st;
  // The "session:" key must stay the same as the one peerUploadCreate gives to init, or the upload
  // would not be found.
  return uploadItem(c, "session:" + c.r.query.get("session"), c.params.get("id"));
}

Status Server::peerUploadCreate(Call& c) {
  std::string sessionId = c.r.query.get("session");
  // Wrapped as a JSON string so that jsNumber can convert the text: "2" becomes 2.0.
  json::value rawIndex(c.r.query.get("index"));
  double index = jsNumber(&rawIndex);
  FileInfo file;
  SessionPtr session = offers_.sessionFile(sessionId, index, &file);
  if (!session) return httpError(403, kBadSession);
  if (auto st = sameSender(c, session); !st) return st;
  // Cast only after sessionFile has accepted the index: converting NaN or a number out of range to
  // int is undefined.
  int i = static_cast<int>(index);
  // A finished file is not received again: an accepted offer is no licence
  // to place copies of it for as long as the session lives.
  if (offers_.fileComplete(session, i)) return httpError(409, kFileAlreadyReceived);

  offers_.touch(session);
  double lastModified = jsNumber(field(c.body, "lastModified"));
  if (std::isnan(lastModified)) lastModified = 0;
  Result<std::vector<std::string>> parts = ParseDir(file.Dir);
  if (!parts) return parts.takeError();
  std::shared_ptr<FolderTree> tree = offers_.folders(session, saveDir());
  // Taken before folderFor, which may choose new folders. An unchanged count afterwards means that
  // there is nothing new to save.
  size_t before = tree->changes();
  Result<std::string> dir = tree->folderFor(*parts);
  if (!dir) return dir.takeError();
  // The folders chosen are kept, so a restart does not choose again.
  if (tree->changes() != before) offers_.save();
  // Session "ab" and index 2 give the keys "session:ab" and "index:2", so asking again for the
  // same file names the same upload.
  auto up = uploads_->init("session:" + sessionId, "index:" + std::to_string(i), *dir, file.Name,
                           session->from.Name, file.Size, lastModified, session, i);
  if (!up) return up.takeError();
  writeJSON(c.w, 200, uploads_->status(*up).toJson());
  return {};
}

Status Server::addDevice(Call& c) {
  auto addr = ParseDeviceAddress(truthyString(field(c.body, "address"), ""));
  if (!addr) return httpError(400, "Địa chỉ IP không hợp lệ");
  // The address is contacted before anything is stored, so one that does not answer leaves the
  // settings as they were.
  auto found = discovery_->addManual(addr->host, addr->port);
  if (!found)
    return httpError(502, "Không tìm thấy Wayfern tại " + addr->host + " (" + found.error().text() + ")");
  const Peer& p = *found;
  withConfig([&](Config& cfg) {
    // An address already in the list ends the lambda here, which skips the save as well.
    for (const auto& m : cfg.ManualPeers)
      if (m.IP == p.IP && m.Port == p.Port) return;
    cfg.ManualPeers.push_back(ManualPeer{p.IP, p.Port});
    (void)cfg.Save();  // the address stays polled in memory either way
  });
  json::object o;
  o["ok"] = true;
  o["device"] = p.toJson();
  writeJSON(c.w, 200, o);
  return {};
}

// Offers files to a peer for the host page and waits for its answer. Only names, sizes and folders
// travel here. Each attempt that gets as far as calling the peer leaves an entry in the history,
// whatever the outcome.
Status Server::sendOffer(Call& c) {
  const json::object& b = c.body;
  std::optional<Peer> peer = discovery_->peer(jsString(field(b, "peerId")));
  if (!peer) return httpError(404, "Thiết bị không còn trong mạng");
  json::array files;
  std::vector<std::string> names;
  double total = 0;
  if (const json::value* fv = field(b, "files"); fv && fv->is_array()) {
    for (const auto& el : fv->as_array()) {
      static const json::object empty;
      const json::object& f = el.is_object() ? el.as_object() : empty;
      double size = jsNumber(field(f, "size"));
      if (std::isnan(size)) size = 0;
      total += size;
      std::string name = jsString(field(f, "name"));
      std::string dir = jsString(field(f, "dir"));
      // The history gets one joined path, "docs/a.txt", while the offer keeps "docs" and "a.txt"
      // apart. This must come before the next line, which moves the name away.
      names.push_back(dir.empty() ? name : dir + "/" + name);
      json::object entry{{"name", std::move(name)}, {"size", size}};
      if (!dir.empty()) entry["dir"] = dir;
      files.push_back(std::move(entry));
    }
  }
  // The page uploads the files itself after an acceptance and tells the
  // end with POST /api/send/done; a refusal ends here.
  SentEntry sent;
  // A total that is not a safe integer, such as 2^53 or a fraction, is recorded as 0 instead of
  // being cast.
  DescribeFiles(sent, names, isSafeInteger(total) ? static_cast<int64_t>(total) : 0);
  sent.to = peer->Name;
  sent.toId = peer->ID;
  sent.toKind = "peer";
  sent.at = clock_.wallMs();
  auto refused = [&](const char* outcome, std::string error) {
    sent.outcome = outcome;
    sent.error = std::move(error);
    sent_->Add(sent);
  };
  json::value offer = json::object{{"from", self().toJson()}, {"files", std::move(files)}};
  PeerAnswer a = callPeer(links_.get(), *peer, "POST", "/api/peer/offer", &offer, -1, 0, 0, kOfferIdle);
  if (a.err) {
    std::string e = "Không kết nối được tới " + peer->Name + " (" + *a.err + ")";
    refused(kSentFailed, e);
    return httpError(502, e);
  }
  // Status 200 means only that the peer answered: a refusal and a timeout arrive with it too, so
  // the body decides.
  if (a.status == 200) {
    const json::value* accepted = field(a.body, "accepted");
    if (accepted && accepted->is_bool() && accepted->as_bool()) {
      // The page gets the id of the history entry inside the peer's own answer, to name it when it
      // reports the end.
      a.body["sentId"] = sent_->Begin(sent);
    } else if (jsString(field(a.body, "reason")) == "timeout") {
      // Silence is recorded as failed, not declined, since nobody refused.
      refused(kSentFailed, peer->Name + " không trả lời");
    } else {
      refused(kSentDeclined, "");
    }
    writeJSON(c.w, 200, a.body);
    return {};
  }
  // Whatever status the peer gave, the page gets 502 with the peer's own text: a 429 for too many
  // offers arrives as a 502 with that message.
  std::string e = jsString(field(a.body, "error"));
  if (e.empty()) e = "Thiết bị kia từ chối";
  refused(kSentFailed, e);
  return httpError(502, e);
}

bool Server::acceptsWithoutAsking(const std::string& peerId) {
  // The setting is copied out, so links_ is asked only after withConfig has returned.
  std::string acceptFrom = withConfig([](Config& cfg) { return cfg.acceptFrom(); });
  return acceptFrom == kAcceptAnyone || (acceptFrom == kAcceptTrusted && links_->trusted(peerId));
}

// The text came whole with the offer, so there is no session and no upload: once accepted, it is
// handed to receiveText directly.
Status Server::peerTextOffer(Call& c, const Sender& sender, std::string_view raw) {
  auto text = AcceptText(raw);
  if (!text) return text.takeError();
  if (acceptsWithoutAsking(sender.ID)) {
    receiveText(sender.Name, *text);
    writeJSON(c.w, 200, json::object{{"accepted", true}});
    return {};
  }
  auto offer = std::make_shared<Offer>();
  offer->id = randomHex(8);
  offer->from = sender;
  offer->text = *text;
  // Counts bytes, not characters: "é" in UTF-8 counts as 2.
  offer->totalSize = static_cast<double>(text->size());
  offer->atMs = clock_.wallMs();
  offer->timeout = opt_.offerTimeout;
  offer->ip = remoteIP(c.r.remoteAddr);
  json::object pub = offer->toPublic();
  if (!offers_.add(offer)) return httpError(429, kTooManyOffers);
  if (mayNotify(offer->ip)) {
    desktop().Notify(sender.Name + " muốn gửi văn bản", TextPreview(*text, kTextNoticeRunes));
    // With no host page connected to show the offer, the main window is brought up so that there
    // is a place to answer it.
    if (!HostConnected()) desktop().ShowMain();
  }
  events_.toHosts("offer", pub);
  auto answer = awaitDecision(c.r, offer);
  if (!answer) return answer.takeError();
  const json::value* accepted = field(*answer, "accepted");
  // Reached only if the sender waited for the decision: one that hung up has returned above, and
  // its text is not received. The text is taken in before the sender is told so.
  if (accepted && accepted->is_bool() && accepted->as_bool()) receiveText(sender.Name, *text);
  writeJSON(c.w, 200, *answer);
  return {};
}

// The mark set here is what acceptsWithoutAsking reads: under the trusted setting, later files and
// texts from this id are taken without a question.
Status Server::trustDevice(Call& c) {
  if (!links_->setTrusted(jsString(field(c.body, "id")), jsTruthy(field(c.body, "trusted"))))
    return httpError(404, "Chỉ thiết bị đã xác minh qua kết nối mã hoá mới được tin cậy");
  return okAnswer(c.w);
}

// Removes what this computer remembers of a device's identity: the next
// certificate it shows is bound afresh.
Status Server::forgetBinding(Call& c) {
  if (!links_->remove(jsString(field(c.body, "id")))) return httpError(404, "Không có thiết bị này");
  return okAnswer(c.w);
}

}  // namespace wf
