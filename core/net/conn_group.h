#pragma once
// Connections serving requests admitted under one access generation, so that
// ending a generation can cut the requests still running under it (a chunk
// still arriving, a download still leaving): a held request whose generation
// ends fails at its next read or write, and the connection is dropped.
//
// Threads: any; mu_ guards the table.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace wf::net {

class Connection;

class ConnectionGroup {
 public:
  // Holds conn for the life of the returned ticket (null conn: nothing).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(ConnectionGroup* g, uint64_t key) : group_(g), key_(key) {}
    Ticket(Ticket&& o) noexcept : group_(o.group_), key_(o.key_) { o.group_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (group_) group_->leave(key_);
    }

   private:
    ConnectionGroup* group_ = nullptr;
    uint64_t key_ = 0;
  };

  // The caller checks its generation is still current after hold(): either
  // that check sees the new generation or cutBefore() sees the connection.
  Ticket hold(const std::shared_ptr<Connection>& conn, uint64_t generation);
  // Interrupts every held connection of a generation older than this one.
  void cutBefore(uint64_t generation);
  size_t held() const;

 private:
  struct Held {
    std::weak_ptr<Connection> conn;
    uint64_t generation = 0;
  };
  void leave(uint64_t key);

  mutable std::mutex mu_;
  std::map<uint64_t, Held> held_;
  uint64_t next_ = 0;
};

}  // namespace wf::net
