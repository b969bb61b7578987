#pragma once
// This computer's usable IPv4 addresses, best first: the join link and QR code
// take the first, the host page lists them all, discovery broadcasts to each
// subnet and the advertiser publishes them. Stateless: the system is asked
// afresh at every call, from any thread.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wf {

struct LanAddress {
  std::string name;        // interface, such as en0
  std::string address;     // dotted IPv4
  std::string broadcast;   // the subnet's broadcast address
  bool isVirtual = false;  // tunnel, VPN, VM or other non-LAN adapter
  std::string mask;        // dotted IPv4 netmask of the subnet
};

// Whether the dotted IPv4 address ip lies in the subnet of one of addrs.
bool InLanPrefix(std::string_view ip, const std::vector<LanAddress>& addrs);

// One address of an interface as the system reports it: 4 or 16 address
// bytes, and the mask bytes (empty when the system gave none).
struct InterfaceAddr {
  std::vector<uint8_t> addr;
  std::vector<uint8_t> mask;
};
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;
};

// 3 for 192.168/16, 2 for 10/8, 1 for 172.16/12, else 0.
int ipScore(std::string_view address);
bool isVirtualInterface(std::string_view name);
// The usable addresses of the given interfaces, ranked: real adapters before
// virtual ones, then by ipScore, the system's order kept among equals.
std::vector<LanAddress> rankLanAddresses(const std::vector<NetInterface>& interfaces);
// Empty when there is none or the interfaces cannot be read.
std::vector<LanAddress> LanAddresses();
// The computer's host name; "" when it cannot be read.
std::string hostName();

boost::json::value toJson(const LanAddress& a);

}  // namespace wf
