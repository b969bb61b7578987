#pragma once
// Who a request comes from: its address, its guest id, its kind of device.
#include <string>
#include <string_view>

#include "core/net/http.h"

namespace wf {

// A device name folded for sorting: Unicode lower case, letter by letter.
std::string lowerName(std::string_view s);

// The guest id of a request ("client" query value, else X-Client-Id), cut to
// 64 code points; empty when it is not 8 to 64 of [A-Za-z0-9_-].
std::string guestIdOf(const net::Request& r);
std::string guestOS(std::string_view name, std::string_view userAgent);
bool validClientId(std::string_view id);
// The os values a device may state for itself.
bool isKnownOS(std::string_view os);

// The address part of "ip:port" or "[v6]:port" (an IPv4-mapped address as
// IPv4); the whole text when there is no port.
std::string remoteIP(std::string_view remoteAddr);
bool isLoopbackIP(std::string_view ip);

}  // namespace wf
