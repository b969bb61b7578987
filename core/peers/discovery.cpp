/*
 * Keeps a table of the cores heard on the local network, fed by UDP datagrams. After start() opens
 * the socket, the receiving thread passes each datagram to received(), which drops the sender on a
 * bye and otherwise hands it to claim() and may reply. Timers repeat the announce, sweep out peers
 * that went silent and poll the manual addresses. upsert() stores peers and enforces both table
 * limits. Changes are noted under mu_ but reported through onChange_ after it is released, because
 * the listener reads the table again.
 */
#include "core/peers/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/lan_addresses.h"
#include "core/log.h"
#include "core/net/fd_flags.h"

namespace wf {

Discovery::Discovery(TimerService& timers, std::function<Self()> self, std::function<void()> onChange,
                     DiscoveryOptions opt)
    : self_(std::move(self)),
      onChange_(std::move(onChange)),
      timers_(timers),
      opt_(std::move(opt)),
      replies_(*opt_.clock, std::chrono::seconds(1), kRepliesPerSecond) {}

// The order matters. Timers stop first so that no further tick announces or starts probes; then
// the reader is woken, and the move assignment joins it. Only then are the probes waited for,
// since received() can start one through claim(). The socket closes last because the reader and
// announce() use it.
Discovery::~Discovery() {
  announcer_.stop();
  sweeper_.stop();
  poller_.stop();
  stopReader_.signal();
  reader_ = {};
  probes_.waitAll();  // each probe ends within its time limit
  if (fd_ >= 0) ::close(fd_);
}

int Discovery::port() const { return opt_.port ? *opt_.port : DiscoveryPort(); }

// With port 0 the system picks the port, so the socket is asked rather than the options.
int Discovery::boundPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

namespace {

Result<int> openSocket(int port) {
  auto fail = [&](const char* what, int err) {
    return internalError(std::string("listen udp 0.0.0.0:") + std::to_string(port) + ": " + what + ": " +
                         std::strerror(err));
  };
  // The cast to uint16_t below would wrap: 65536 would become 0 and bind any free port.
  if (port < 0 || port > 65535)
    return internalError("listen udp 0.0.0.0:" + std::to_string(port) + ": invalid port");
  int fd = net::openSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  // Reuse lets several cores (or a restarted one whose socket lingers) share
  // the port; broadcast permission is needed to announce.
  for (int opt : {SO_REUSEADDR, SO_REUSEPORT, SO_BROADCAST}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &one, sizeof one) != 0) {
      // close() may overwrite errno, so the cause is kept first.
      int err = errno;
      ::close(fd);
      return fail("setsockopt", err);
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  return fd;
}

}  // namespace

void Discovery::start() {
  auto fd = openSocket(port());
  if (!fd) {
    logLine("[discovery] " + fd.error().text());
  } else {
    // Set before the thread starts, because readLoop() reads fd_ without a lock.
    fd_ = *fd;
    reader_ = std::jthread([this] { readLoop(); });
    announce("announce");
  }
  announcer_ = PeriodicTimer(timers_, opt_.announceInterval, [this] { announce("announce"); });
  sweeper_ = PeriodicTimer(timers_, opt_.sweepInterval, [this] { sweep(); });
  poller_ = PeriodicTimer(timers_, opt_.pollInterval, [this] { pollManual(); });
}

void Discovery::shutdown() {
  // The timers stop before the bye, since an announce sent after it would put this core back into
  // the other tables.
  announcer_.stop();
  sweeper_.stop();
  poller_.stop();
  announce("bye");
}

void Discovery::sendTo(const std::string& bytes, const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return;
  // Errors (a broadcast address that went away) are left to the next try.
  (void)::sendto(fd_, bytes.data(), bytes.size(), net::kSendFlags, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void Discovery::announce(std::string_view type) {
  if (fd_ < 0) return;
  std::string bytes = EncodePacket(type, self_());
  // A set, so that two LAN addresses sharing one broadcast address cause one datagram and not two.
  std::set<std::string> targets;
  if (opt_.targets) {
    for (auto& t : opt_.targets()) targets.insert(std::move(t));
  } else {
    targets.insert(kLimitedBroadcast);
    for (const auto& a : LanAddresses())
      if (!a.broadcast.empty()) targets.insert(a.broadcast);
  }
  int p = port();
  if (p < 1 || p > 65535) return;
  for (const auto& t : targets) sendTo(bytes, t, p);
}

void Discovery::readLoop() {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::string buf(kDatagramLimit, '\0');
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopReader_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins even while datagrams are waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & POLLNVAL) return;
      continue;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // poll() can report a datagram that the kernel then discards, for example for a bad checksum.
    // MSG_DONTWAIT keeps the thread from blocking here, where stopReader_ could not wake it.
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EBADF || errno == ENOTSOCK) return;
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    received(std::string_view(buf.data(), static_cast<size_t>(n)), ip, ntohs(from.sin_port));
  }
}

// The source check comes before the rate gate, so refused addresses use up none of the reply
// budget.
bool Discovery::mayReply(const std::string& ip) {
  auto now = opt_.clock->now();
  if (opt_.replyAllowed) {
    if (!opt_.replyAllowed(ip)) return false;
  } else {
    // A default lanAt_ means the addresses were never looked up. A list exactly 5 seconds old is
    // still used; an older one is read again.
    if (lanAt_ == Clock::TimePoint{} || now - lanAt_ > std::chrono::seconds(5)) {
      lan_ = LanAddresses();
      lanAt_ = now;
    }
    if (!InLanPrefix(ip, lan_)) return false;
  }
  return replies_.allow(ip);
}

void Discovery::received(std::string_view bytes, const std::string& ip, uint16_t port) {
  auto p = DecodePacket(bytes);
  if (!p || p->app != "wayfern" || p->id.empty()) return;
  // Our own broadcasts come back to us, once per interface.
  if (p->id == self_().ID) return;
  if (p->type == "bye") {
    // Anyone can forge a datagram: a bye counts only from where the peer is.
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(p->id);
      if (it != peers_.end() && it->second.IP == ip) {
        peers_.erase(it);
        removed = true;
      }
    }
    if (removed && onChange_) onChange_();
    return;
  }
  Peer peer = PeerFromPacket(*p, ip);
  if (PortTooLarge(peer.Port)) return;
  // The result is ignored: a peer that was not stored, or whose move still waits for a probe, can
  // get a reply all the same.
  claim(std::move(peer));
  // Replies are never answered, so two cores exchange one reply per announce.
  if (p->type == "announce" && fd_ >= 0 && mayReply(ip)) sendTo(EncodePacket("reply", self_()), ip, port);
}

std::optional<Peer> Discovery::upsert(Peer p) {
  p = NormalizePeer(std::move(p));
  p.lastSeen = opt_.clock->now();
  bool visible = false, refused = false, logFull = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(p.ID);
    // True for a new id and for a known one coming from another address. A peer refreshing itself
    // in place skips the limit: with four ids at one address a fifth is refused, while those four
    // keep updating.
    bool arrives = it == peers_.end() || it->second.IP != p.IP;
    if (arrives && idsAt(p.IP) >= kMaxPeersPerAddress) {
      // One address holds a few ids at most (cores sharing a machine), so
      // one device cannot fill the table; it is not worth a log line.
      return std::nullopt;
    }
    // Only new ids are refused; known peers are still updated when the table is full.
    if (it == peers_.end() && peers_.size() >= opt_.maxPeers) {
      refused = true;
      logFull = fullLogged_ == Clock::TimePoint{} || p.lastSeen - fullLogged_ >= std::chrono::minutes(1);
      if (logFull) fullLogged_ = p.lastSeen;
    } else {
      // A fresh lastSeen alone is not a visible change, so the repeated announces of a steady peer
      // do not call onChange_.
      visible = it == peers_.end() || it->second.Name != p.Name || it->second.IP != p.IP ||
                it->second.Port != p.Port;
      // A packet without an OS does not erase the one already known.
      if (it != peers_.end() && p.OS.empty()) p.OS = it->second.OS;
      peers_[p.ID] = p;
    }
  }
  if (logFull)
    logLine("[discovery] peer table full (" + std::to_string(opt_.maxPeers) + "); new devices are ignored");
  if (refused) return std::nullopt;
  if (visible && onChange_) onChange_();
  return p;
}

size_t Discovery::idsAt(const std::string& ip) const {
  size_t n = 0;
  for (const auto& [id, p] : peers_)
    if (p.IP == ip) ++n;
  return n;
}

// With the default times a peer last heard at 0 s may miss the announces at 3, 6 and 9 s and still
// be listed at exactly 10 s; the first sweep after that removes it. Manual peers stay because each
// successful poll renews lastSeen through upsert().
void Discovery::sweep() {
  auto now = opt_.clock->now();
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (now - it->second.lastSeen > opt_.ttl) {
        it = peers_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed && onChange_) onChange_();
}

std::optional<Peer> Discovery::peer(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// Returns copies in id order, so the caller can use them without holding mu_.
std::vector<Peer> Discovery::list() const {
  std::lock_guard lock(mu_);
  std::vector<Peer> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

}  // namespace wf
