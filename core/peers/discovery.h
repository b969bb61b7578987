#pragma once
// Other cores on the network: heard by UDP broadcast, added by address and
// probed over HTTP, or recorded when they send us an offer.
//
// Threads: the receiving thread (readLoop), the timer service's thread
// (announce, sweep and manual polls, each a periodic timer, and the
// short-lived probe threads a poll starts), and HTTP request threads
// (upsert, peer, list, addManual).
//
// mu_ guards peers_ and manual_ only. It is held for map operations and never
// while sending, receiving, probing, calling self() or calling onChange:
// onChange (the event hub's device list) takes the hub's and the guest
// table's locks and reads the table again through list(), and self() takes
// the configuration lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/lan_addresses.h"
#include "core/net/wakeup.h"
#include "core/rate_gate.h"
#include "core/result.h"
#include "core/self.h"
#include "core/thread_group.h"
#include "core/timers.h"

namespace wf {

inline constexpr int kDefaultDiscoveryPort = 47778;
inline constexpr int64_t kDefaultPeerPort = 47777;
inline constexpr size_t kPeerNameLimit = 60;
inline constexpr size_t kDatagramLimit = 65536;
inline constexpr const char* kPeerFallbackName = "Máy tính";
inline constexpr const char* kLimitedBroadcast = "255.255.255.255";
// Anyone on the network can announce new ids; the table stops growing here.
inline constexpr size_t kMaxPeers = 256;
// Replies to announces from one source address within one second.
inline constexpr int kRepliesPerSecond = 10;
inline constexpr size_t kMaxMoveProbes = 8;
// Ids one address may hold in the table: a few cores may share a computer,
// but one device must not take every place.
inline constexpr size_t kMaxPeersPerAddress = 4;

// One known computer.
struct Peer {
  std::string ID;
  std::string Name;
  std::string OS;
  std::string IP;
  int64_t Port = 0;
  Clock::TimePoint lastSeen;  // not written out

  json::object toJson() const;
};

// A datagram as read: "name" and "port" keep whatever JSON they held and are
// converted loosely when a Peer is built from them.
struct IncomingPacket {
  std::string app;
  std::string type;
  std::string id;
  json::value name;
  std::string os;
  json::value port;
};

// {"app":"wayfern","v":1,"type":...,"id":...,"name":...,"os":...,"port":...}
std::string EncodePacket(std::string_view type, const Self& self);
// nullopt unless the bytes are one JSON object whose "app", "type", "id" and
// "os" are text (or null, or absent). Other keys are ignored.
std::optional<IncomingPacket> DecodePacket(std::string_view bytes);
// A Peer from what a core said about itself and the address it is reached
// at; name and port are converted loosely but not yet normalised (upsert
// does that).
Peer PeerFromPacket(const IncomingPacket& p, std::string ip);
// A jsNumber result as a port: truncated toward zero; not-a-number and values
// beyond the integer range give 0.
int64_t TruncatePort(double d);
// A peer as the table keeps it: the name cut to 60 code points or defaulted,
// a port below 1 defaulted to 47777.
Peer NormalizePeer(Peer p);
// Ports above 65535 exist on no machine; a datagram or answer that names one
// is refused rather than truncated when connecting.
inline bool PortTooLarge(int64_t port) { return port > 65535; }
// WF_DISCOVERY_PORT when it is a decimal integer of at least 1, else 47778.
int DiscoveryPort();

// What the periodic and receiving sides need; every field has a working
// default so the server only overrides what tests tune.
struct DiscoveryOptions {
  // None: DiscoveryPort() at every use; 0 binds any free port and announces
  // nowhere (a core kept to itself).
  std::optional<int> port;
  std::chrono::milliseconds announceInterval{3'000};
  std::chrono::milliseconds sweepInterval{2'000};
  std::chrono::milliseconds pollInterval{5'000};
  std::chrono::milliseconds ttl{10'000};
  std::chrono::milliseconds probeTimeout{3'000};
  const Clock* clock = &systemClock();  // the one the timer service runs on
  // Where announces go; default: the limited broadcast address plus the
  // broadcast address of every LAN address.
  std::function<std::vector<std::string>()> targets;
  size_t maxPeers = kMaxPeers;
  // Whether an announce from this source may be answered; default: the
  // source lies in the subnet of one of this machine's LAN addresses (looked
  // up at most every few seconds). A reply to anything else would make us a
  // reflector for forged sources.
  std::function<bool(const std::string& ip)> replyAllowed;
};

class Discovery {
 public:
  Discovery(TimerService& timers, std::function<Self()> self, std::function<void()> onChange,
            DiscoveryOptions opt = {});
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Opens the socket, starts receiving, announces and starts the periodic
  // timers. A socket that cannot be opened is logged; the timers still run
  // so manual peers keep working. Call once.
  void start();
  // Stops the periodic timers, then says "bye". The receiving thread runs on
  // until destruction.
  void shutdown();
  // One datagram of this type to every broadcast target; nothing without a
  // socket.
  void announce(std::string_view type);
  // Stores a normalised copy (name cut or defaulted, port defaulted, lastSeen
  // now) and returns it; onChange when name, address or port changed. A new
  // id while the table holds maxPeers is not stored (nullopt; logged at most
  // once a minute), nor an id arriving at an address that holds
  // kMaxPeersPerAddress others already.
  std::optional<Peer> upsert(Peer p);
  // What a datagram or an offer says about a peer: a new id (or a known one
  // at its own address and port) is stored as upsert does, but a known id
  // moves to another address or port only once its old address no longer
  // answers with it and a probe of the new one does (in the background; one
  // per id, kMaxMoveProbes at once). nullopt while such a move waits for its
  // probes, and for a claim of this computer's own id.
  std::optional<Peer> claim(Peer p);
  void sweep();
  std::optional<Peer> peer(const std::string& id) const;
  std::vector<Peer> list() const;

  // Remembers the address (polled from now on, even when the probe fails)
  // and probes it.
  Result<Peer> addManual(const std::string& ip, int64_t port);
  // Loads remembered addresses at creation; later duplicates replace earlier.
  void setManual(const std::vector<ManualPeer>& peers);
  std::vector<ManualPeer> manual() const;
  // Probes every remembered address in the background; returns at once.
  void pollManual();
  // Asks ip:port for /api/info; a core that answers is stored through upsert,
  // unless it gives an id that still answers at the address it is known at.
  Result<Peer> probe(const std::string& ip, int64_t port);

  // The bound UDP port (tests), 0 without a socket.
  int boundPort() const;
  // Handles one received datagram; the receiving thread's body.
  void received(std::string_view bytes, const std::string& ip, uint16_t port);

 private:
  void readLoop();
  void sendTo(const std::string& bytes, const std::string& ip, int port);
  int port() const;
  bool mayReply(const std::string& ip);
  // Ids the table holds at ip; mu_ held.
  size_t idsAt(const std::string& ip) const;
  // Who answers /api/info at ip:port, not yet stored.
  Result<Peer> ask(const std::string& ip, int64_t port);
  // Whether the table holds id at another address or port than ip:port and
  // the peer still answers there with that id.
  bool stillAnswersElsewhere(const std::string& id, const std::string& ip, int64_t port);

  std::function<Self()> self_;
  std::function<void()> onChange_;
  TimerService& timers_;
  DiscoveryOptions opt_;

  mutable std::mutex mu_;
  std::map<std::string, Peer> peers_;
  std::map<std::string, ManualPeer> manual_;
  Clock::TimePoint fullLogged_{};  // last "table full" line

  RateGate replies_;             // the reply budget per source address
  std::vector<LanAddress> lan_;  // cached for replyAllowed's default
  Clock::TimePoint lanAt_{};

  int fd_ = -1;             // the UDP socket, -1 when opening failed
  net::WakeFd stopReader_;  // ends the receiving thread
  std::jthread reader_;
  // Fixed-rate tickers, started in this order; other activity never resets
  // them.
  PeriodicTimer announcer_, sweeper_, poller_;

  ThreadGroup probes_;            // started by pollManual and claim, joined on destruction
  std::set<std::string> moving_;  // ids whose claimed move is being probed; mu_
};

}  // namespace wf
