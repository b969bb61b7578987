// Texts between devices: a guest's text to this computer, the host's text to
// a guest's outbox or to another core (another core's text offer is taken
// with the other offers, in peer_api.cpp).
#include "core/intake/texts.h"

#include "core/desktop/desktop.h"
#include "core/hub/server.h"
#include "core/intake/history.h"
#include "core/intake/sent_history.h"
#include "core/log.h"
#include "core/peers/discovery.h"
#include "core/peers/sender.h"
#include "core/random.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

// The most of a sent text the sent history keeps (it is rewritten whole).
constexpr size_t kSentTextRunes = 2000;

Result<std::string> textOfBody(const json::object& body) {
  const json::value* v = field(body, "text");
  if (!v || !v->is_string()) return httpError(400, kTextEmpty);
  return AcceptText(v->as_string());
}

}  // namespace

void Server::receiveText(const std::string& from, const std::string& text) {
  Entry e;
  e.id = randomHex(8);
  e.kind = kKindText;
  e.text = text;
  e.size = static_cast<int64_t>(text.size());
  e.from = from;
  e.at = clock_.wallMs();
  history_->Add(e);
  events_.toHosts("received", e.toJson());
  // Plain text: the notifier makes it safe for whatever shows it.
  desktop().Notify("Văn bản từ " + from, TextPreview(text, kTextNoticeRunes));
  logLine("  ↓ văn bản (" + std::to_string(e.size) + " byte) từ " + from);
}

Status Server::guestText(Call& c) {
  auto text = textOfBody(c.body);
  if (!text) return text.takeError();
  receiveText(c.guest->name, *text);
  return okAnswer(c.w);
}

Status Server::hostSendText(Call& c) {
  auto text = textOfBody(c.body);
  if (!text) return text.takeError();
  const std::string deviceId = jsString(field(c.body, "deviceId"));
  SentEntry sent;
  sent.kind = kKindText;
  sent.name = TextPreview(*text, kTextNoticeRunes);
  sent.text = cutRunes(*text, kSentTextRunes);
  sent.count = 1;
  sent.size = static_cast<int64_t>(text->size());
  sent.toId = deviceId;
  sent.at = clock_.wallMs();

  Outboxes& outboxes = guests_;
  if (auto q = outboxes.addToOutbox(deviceId, {OutboxItem::ofText(*text, sent.at)})) {
    sent.to = q->name;
    sent.toKind = "guest";
    sent.outcome = kSentOk;
    sent_->Add(sent);
    std::string note = q->name + (q->online ? " đã nhận văn bản" : " sẽ nhận khi mở Wayfern");
    writeJSON(c.w, 200, json::object{{"note", note}, {"ok", true}, {"queued", true}});
    return {};
  }
  std::optional<Peer> peer = discovery_->peer(deviceId);
  if (!peer) return httpError(404, "Thiết bị không còn trong mạng");
  sent.to = peer->Name;
  sent.toKind = "peer";
  std::optional<SendError> err = sendTextToPeer(links_.get(), *peer, self(), *text);
  sent.outcome = !err ? kSentOk : err->declined ? kSentDeclined : kSentFailed;
  if (err && !err->declined) sent.error = err->text();
  sent_->Add(sent);
  if (err) return httpError(502, err->text());
  writeJSON(c.w, 200, json::object{{"note", peer->Name + " đã nhận văn bản"}, {"ok", true}});
  return {};
}

}  // namespace wf
