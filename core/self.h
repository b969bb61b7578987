#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

namespace wf {

// The identity answered to pages and peers.
struct Self {
  std::string ID;
  std::string Name;
  std::string OS;
  int64_t Port = 0;
  json::object toJson() const;
};

// A computer added by its address; kept in the configuration.
struct ManualPeer {
  std::string IP;
  int64_t Port = 0;
};

}  // namespace wf
