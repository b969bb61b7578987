#pragma once
// A private network and mount namespace with its own system bus and Avahi
// daemon, so that service publishing can be tested for real without ever
// touching the machine's own daemons or network: /run is a fresh tmpfs in
// there, and every daemon is started by us and ended by its PID.
//
// The test process itself stays where it is and reaches the lab's bus
// through /proc/<holder>/root (busAddress()), which is all the dns_sd
// library needs. Two labs joined by link() are two computers on one wire.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace wf::test {

class MdnsLab {
 public:
  // What this machine lacks to run a lab ("" when nothing): root, unshare,
  // nsenter, dbus-daemon, avahi-daemon, avahi-browse.
  static std::string missing();

  // The namespaces (network, mount, host name) and the bus; Avahi is
  // started separately.
  explicit MdnsLab(const std::string& hostName);
  ~MdnsLab();
  MdnsLab(const MdnsLab&) = delete;
  MdnsLab& operator=(const MdnsLab&) = delete;

  bool ok() const { return holder_ > 0 && bus_ > 0; }
  // The D-Bus address of this lab's system bus, for DBUS_SYSTEM_BUS_ADDRESS
  // (the same for every lab of this process: it follows the last one asked).
  std::string busAddress() const;

  // A veth pair between this lab and other, with addresses 10.216.0.1/24
  // here and 10.216.0.2/24 there.
  bool link(MdnsLab& other);

  bool startAvahi();
  void stopAvahi(int sig = SIGTERM);

  // The resolved entries ("=;..." lines of avahi-browse -rpt) of the service
  // type as this lab's daemon sees them now.
  std::vector<std::string> browse(const std::string& type);
  // Polls browse until some line contains every one of texts (true), or
  // until timeout passes (false).
  bool waitListed(const std::string& type, const std::vector<std::string>& texts,
                  std::chrono::milliseconds timeout);
  // Polls browse until no line contains text.
  bool waitGone(const std::string& type, const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::vector<std::string> inLab(std::vector<std::string> argv) const;
  int holder_ = -1;
  int bus_ = -1;
  int avahi_ = -1;
};

}  // namespace wf::test
