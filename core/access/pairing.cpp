#include "core/access/pairing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/random.h"

namespace wf {
json::object PairPublic::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["os"] = os;
  o["ip"] = ip;
  o["code"] = code;
  o["at"] = at;
  o["expiresAt"] = expiresAt;
  return o;
}

std::string pairCode() {
  // Two random bytes give 0..65535; drawing again above 59999 keeps the
  // 10,000 codes equally likely.
  for (;;) {
    unsigned v = std::stoul(randomHex(2), nullptr, 16);
    if (v < 60000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04u", v % 10000);
      return buf;
    }
  }
}

}  // namespace wf
