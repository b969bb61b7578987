#pragma once
// Who may hold the server's connections. Anyone on the network can open
// them, so the table keeps three promises:
//  - loopback (the host's own pages) always finds room: the other sources
//    share the total less a reserve that only loopback may use;
//  - one source holds at most a share: an IPv4 address, or an IPv6 /64 (a
//    single network card picks any address of its /64 at will);
//  - when the total is reached, a connection that has not yet sent a whole
//    request head (a fresh one, or a keep-alive one between requests) makes
//    way for the newcomer: the oldest such connection of the source that
//    holds the most.
// Not thread-safe: the server calls it under its own lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct sockaddr_storage;

namespace wf::net {

struct SlotLimits {
  size_t total = 512;
  size_t perSource = 64;
  // Of total, kept for loopback alone.
  size_t loopbackReserve = 64;
};

// The source a connection counts for: "127.0.0.1", "10.0.0.5" (IPv4-mapped
// IPv6 as plain IPv4), "2001:db8:1:2::/64"; loopback says whether it is the
// computer itself.
std::string SlotSource(const sockaddr_storage& ss, bool& loopback);
// The same for an address in text ("10.0.0.5", "2001:db8::1",
// "::ffff:10.0.0.5"); text that is no address comes back as it is.
std::string SlotSourceOf(const std::string& ip);

class ConnectionSlots {
 public:
  using Id = uint64_t;
  struct Admission {
    bool admitted = false;
    Id evict = 0;  // a connection to cut for the newcomer (0: none)
  };

  explicit ConnectionSlots(SlotLimits limits = {}) : limits_(limits) {}

  // A new connection asks for a slot. An evicted connection's slot passes
  // to the newcomer at once; its release() later is a no-op.
  Admission admit(Id id, const std::string& source, bool loopback);
  // Whether the connection waits for a request head (true from admission).
  void setAwaitingHead(Id id, bool awaiting);
  void release(Id id);

  size_t open() const { return conns_.size(); }
  size_t openFrom(const std::string& source) const;

 private:
  struct Slot {
    std::string source;
    bool loopback = false;
    bool awaitingHead = true;
    uint64_t since = 0;  // when it last began to wait for a head (a sequence)
  };
  // The connection that makes way for a newcomer; 0 when none may.
  Id pickEviction() const;
  void drop(Id id);

  SlotLimits limits_;
  std::map<Id, Slot> conns_;
  std::map<std::string, size_t> perSource_;  // sources other than loopback
  size_t others_ = 0;                        // open connections not from loopback
  uint64_t seq_ = 0;
};

}  // namespace wf::net
