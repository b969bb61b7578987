#pragma once
// The guests: browsers that hold the access token, known by the client id
// they send, each with its outbox of files the host offered it.
//
// Who calls it: the guest endpoints (ensure, outbox reads and removals), the
// host's outbox upload and staging (addToOutbox, through Outboxes), the
// guest event stream (streamOpened/streamClosed), the device list and the
// periodic sweep.
//
// Threads: any. mu_ guards the table and every field of every guest. Outbox
// events are sent under mu_, so a guest's streams see its lists in order;
// that takes the event hub's lock inside this one, never the reverse. The
// "devices" event is sent after mu_ is released (building the list takes
// mu_ again). Files are unlinked under mu_: unlink does not wait on a client.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/net/http.h"

namespace wf {

// A file waiting in a guest's outbox.
struct OutboxItem {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string kind;
  int64_t at = 0;     // ms since the epoch
  std::string path;   // the file on disk
  bool keep = false;  // a file the core does not own: never deleted
  std::string text;   // a text's content (kind "text"; no name, no path)
  std::string dir{};  // its folder inside a sent folder ("Trip/2026"), or ""
  json::object toJson() const;

  // A new item with a fresh id, its kind taken from the name.
  static OutboxItem of(std::string name, int64_t size, std::string path, int64_t at, bool keep);
  // A new text item with a fresh id.
  static OutboxItem ofText(std::string text, int64_t at);
};

struct Guest {
  std::string id;
  std::string name = "Thiết bị";
  std::string os = "other";
  std::string ip;
  std::vector<OutboxItem> outbox;
  Clock::TimePoint lastSeen;
  json::array outboxJson() const;
};

// What staging needs of the guests.
class Outboxes {
 public:
  struct Queued {
    std::string name;
    std::string os;
    bool online = false;
  };
  // Appends the items to the guest's outbox and tells its streams and the
  // host pages; nothing when no guest has that id.
  virtual std::optional<Queued> addToOutbox(const std::string& guestId, std::vector<OutboxItem> items) = 0;

 protected:
  ~Outboxes() = default;
};

class GuestTable final : public Outboxes {
 public:
  // Guests kept under one token: anyone holding it can name new ids, and
  // every guest is a row of the host's state and device list.
  static constexpr size_t kMaxGuests = 200;

  // online tells whether a guest holds a stream (the event hub); it is
  // called under mu_.
  GuestTable(const Clock& clock, EventSink& events, std::function<bool(const std::string&)> online);
  GuestTable(const GuestTable&) = delete;
  GuestTable& operator=(const GuestTable&) = delete;

  // The guest a request names, created on first sight; its name and os
  // (when the request gives a name) and address are updated. Nothing when
  // the id is missing or malformed, or when the request was admitted under
  // an access generation that forgetAll has ended. A new id in a full table
  // takes the place of the guest seen longest ago that has no stream and an
  // empty outbox; with no such guest it is refused (*full is then set).
  std::optional<Guest> ensure(const net::Request& r, uint64_t generation, bool* full = nullptr);
  bool known(const std::string& id) const;

  // A stream of the guest opens: attach runs under mu_ with the guest's
  // outbox (the guest comes back if it was swept meanwhile). Then host pages
  // get the device list. False, without attach, when the stream's request
  // belongs to an ended access generation.
  bool streamOpened(const std::string& id, uint64_t generation,
                    const std::function<void(const json::array& outbox)>& attach);
  // detach runs under mu_, and the guest is seen now.
  void streamClosed(const std::string& id, const std::function<void()>& detach);

  json::array outboxJson(const std::string& id) const;
  std::optional<OutboxItem> item(const std::string& id, const std::string& itemId) const;
  // The items of the guest's outbox that belong to the sent folder top.
  std::vector<OutboxItem> folderItems(const std::string& id, const std::string& top) const;
  // Takes the item out of the outbox (deleting the core's own copy); the
  // guest's streams and the host pages are told even if it was gone.
  void removeItem(const std::string& id, const std::string& itemId);
  std::optional<Queued> addToOutbox(const std::string& guestId, std::vector<OutboxItem> items) override;

  // Device rows sorted by folded name then id.
  json::array deviceRows() const;

  // The access token changed: forgets every guest with its outbox copies
  // and refuses requests admitted under an older generation from now on.
  // The caller closes the guests' streams afterwards; host pages hear of it.
  void forgetAll(uint64_t generation);

  // Forgets the guests without a stream whose last request is over an hour
  // old, with their outbox copies; host pages hear of it when any went.
  void sweep();

 private:
  const Clock& clock_;
  EventSink& events_;
  const std::function<bool(const std::string&)> online_;
  mutable std::mutex mu_;
  std::map<std::string, Guest> guests_;
  uint64_t generation_ = 0;  // the access generation guests are admitted under
  // With mu_ held: makes room for one more guest; false when none may go.
  bool makeRoomLocked();
};

}  // namespace wf
