#include "core/net/presence.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <boost/regex.hpp>

#include "core/text.h"

namespace wf {

// Names are compared in lower case letter by letter, not just ASCII: a
// Vietnamese "Đức" must sort among the other names starting with "đ".
// Bytes that are not UTF-8 count as U+FFFD.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    i += r.len;
  }
  return out;
}

bool validClientId(std::string_view id) {
  static const boost::regex re(R"(^[\w-]{8,64}$)");
  return boost::regex_match(id.begin(), id.end(), re);
}

std::string guestIdOf(const net::Request& r) {
  std::string id = r.query.get("client");
  if (id.empty()) id = r.header("X-Client-Id");
  if (runeCount(id) > 64) id = cutRunes(id, 64);
  return validClientId(id) ? id : std::string();
}

std::string guestOS(std::string_view name, std::string_view ua) {
  if (containsFold(name, "iphone") || ua.find("iPhone") != std::string_view::npos) return "iphone";
  if (containsFold(name, "ipad") || ua.find("iPad") != std::string_view::npos) return "ipad";
  if (containsFold(ua, "android")) return "android";
  if (containsFold(ua, "mac")) return "mac";
  if (containsFold(ua, "windows")) return "windows";
  return "other";
}

bool isKnownOS(std::string_view os) {
  static const char* const kOS[] = {"iphone", "ipad", "android", "mac", "windows", "other"};
  return std::any_of(std::begin(kOS), std::end(kOS), [&](const char* k) { return os == k; });
}

std::string remoteIP(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  // "ip:port" or "[v6]:port"; the whole text when there is no port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos) host = host.substr(1, close - 1);
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) host = host.substr(0, colon);
  }
  if (host.size() >= 7 && host.starts_with("::ffff:")) host = host.substr(7);
  return host;
}

bool isLoopbackIP(std::string_view ip) {
  std::string s(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace wf
