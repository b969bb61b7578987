#include "core/lan_addresses.h"

namespace wf {
std::vector<LanAddress> LanAddresses() { return {}; }
int ipScore(std::string_view) { return 0; }
json::value toJson(const LanAddress& a) {
  json::object o;
  o["name"] = a.name;
  o["address"] = a.address;
  o["broadcast"] = a.broadcast;
  o["virtual"] = a.isVirtual;
  return o;
}
}  // namespace wf
