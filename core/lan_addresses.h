#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace wf {
struct LanAddress {
  std::string name, address, broadcast;
  bool isVirtual = false;
};
std::vector<LanAddress> LanAddresses();
int ipScore(std::string_view a);
json::value toJson(const LanAddress& a);
}  // namespace wf
