#pragma once
// Addresses typed into the host page: "192.168.1.20" or "192.168.1.20:47777".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wf {

struct DeviceAddress {
  std::string host;
  int64_t port = 0;
};

// White space trimmed; the host part must be four dot-separated groups of one
// to three digits. An empty, non-numeric or zero port part means 47777; any
// other number is truncated and must then lie in 1..65535.
std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text);

}  // namespace wf
