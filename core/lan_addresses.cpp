#include "core/lan_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/regex.hpp>
#include <cstring>

namespace wf {

namespace {

std::string dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// The four IPv4 bytes of an address, also of one in IPv4-mapped IPv6 form.
bool ipv4Bytes(const std::vector<uint8_t>& a, uint8_t out[4]) {
  if (a.size() == 4) {
    std::memcpy(out, a.data(), 4);
    return true;
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.size() == 16 && std::memcmp(a.data(), kMapped, 12) == 0) {
    std::memcpy(out, a.data() + 12, 4);
    return true;
  }
  return false;
}

// Picks the structure by sa_family and copies the raw bytes, which are in network order, so the
// first byte is the first number of a dotted address. Null and other families, such as link-layer
// entries, give an empty vector.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

}  // namespace

// Tests the text, so the dots matter: "10." must not match 100.1.2.3. The pattern covers 172.16 to
// 172.31 in three steps: 16-19, 20-29, then 30 and 31.
int ipScore(std::string_view a) {
  if (a.starts_with("192.168.")) return 3;
  if (a.starts_with("10.")) return 2;
  static const boost::regex re172("^172\\.(1[6-9]|2\\d|3[01])\\.",
                                  boost::regex::perl | boost::regex::no_mod_m);
  if (boost::regex_search(a.begin(), a.end(), re172)) return 1;
  return 0;
}

// Matches anywhere in the name in any letter case, except that tun and tap count only at the
// start. bridge100 and utun3 are both virtual by this test.
bool isVirtualInterface(std::string_view name) {
  static const boost::regex re(
      "(?i)vEthernet|VirtualBox|VMware|WSL|Hyper-V|docker|vbox|utun|awdl|llw|bridge|^tun|^tap|ZeroTier|"
      "Tailscale|"
      "Loopback|Bluetooth|Npcap",
      boost::regex::perl | boost::regex::no_mod_m);
  return boost::regex_search(name.begin(), name.end(), re);
}

std::vector<LanAddress> rankLanAddresses(const std::vector<NetInterface>& interfaces) {
  std::vector<LanAddress> out;
  for (const NetInterface& ifc : interfaces) {
    if (!ifc.up || ifc.loopback) continue;
    for (const InterfaceAddr& ia : ifc.addrs) {
      if (ia.mask.empty()) continue;
      uint8_t ip[4];
      if (!ipv4Bytes(ia.addr, ip)) continue;
      // 169.254.x.x is link-local, which a system typically gives itself when no address was
      // assigned.
      if (ip[0] == 169 && ip[1] == 254) continue;
      if (ia.mask.size() != 4 && ia.mask.size() != 16) continue;
      const uint8_t* mask = ia.mask.data() + (ia.mask.size() - 4);
      uint8_t bc[4];
      for (int i = 0; i < 4; ++i) bc[i] = static_cast<uint8_t>(ip[i] | static_cast<uint8_t>(~mask[i]));
      uint8_t m[4] = {mask[0], mask[1], mask[2], mask[3]};
      out.push_back(LanAddress{ifc.name, dotted(ip), dotted(bc), isVirtualInterface(ifc.name), dotted(m)});
    }
  }
  // A real adapter that scores 0 still comes before a virtual one that scores 3.
  std::stable_sort(out.begin(), out.end(), [](const LanAddress& a, const LanAddress& b) {
    if (a.isVirtual != b.isVirtual) return !a.isVirtual;
    return ipScore(a.address) > ipScore(b.address);
  });
  return out;
}

std::string hostName() {
  // Room for the longest name of any system (256 bytes on macOS, 64 on Linux).
  char buf[257] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<LanAddress> LanAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // getifaddrs gives one entry per address, grouped by family rather than by
  // interface; regroup by interface in the order interfaces first appear
  // (the link-layer entries come first, in index order).
  std::vector<NetInterface> interfaces;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetInterface& n) { return n.name == e->ifa_name; });
    if (it == interfaces.end()) {
      NetInterface n;
      n.name = e->ifa_name;
      n.up = (e->ifa_flags & IFF_UP) != 0;
      n.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
      interfaces.push_back(std::move(n));
      // push_back may have moved the elements, so the iterator is taken anew.
      it = interfaces.end() - 1;
    }
    std::vector<uint8_t> addr = bytesOf(e->ifa_addr);
    // An entry without an IP address has still registered its interface above, which fixes the
    // interface's place in the order.
    if (addr.empty()) continue;
    std::vector<uint8_t> mask = bytesOf(e->ifa_netmask);
    // Some systems leave the family of a mask unset; it has the address's size.
    if (mask.empty() && e->ifa_netmask != nullptr && e->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_netmask);
      const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      mask.assign(p, p + 4);
    }
    it->addrs.push_back(InterfaceAddr{std::move(addr), std::move(mask)});
  }
  ::freeifaddrs(list);
  return rankLanAddresses(interfaces);
}

bool InLanPrefix(std::string_view ip, const std::vector<LanAddress>& addrs) {
  auto parse = [](std::string_view text, uint32_t& out) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
  };
  uint32_t src;
  if (!parse(ip, src)) return false;
  for (const LanAddress& a : addrs) {
    uint32_t own, mask;
    if (!parse(a.address, own) || !parse(a.mask, mask)) continue;
    if ((src & mask) == (own & mask)) return true;
  }
  return false;
}

boost::json::value toJson(const LanAddress& a) {
  boost::json::object o;
  o["name"] = a.name;
  o["address"] = a.address;
  o["broadcast"] = a.broadcast;
  o["virtual"] = a.isVirtual;
  return o;
}

}  // namespace wf
