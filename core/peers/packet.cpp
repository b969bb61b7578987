// The discovery datagram and the peer record: pure conversions, apart from
// the table and its sockets, so tests and fuzz targets need nothing else.
#include <cmath>
#include <cstdlib>

#include "core/peers/discovery.h"  // declares what this file defines
#include "core/text.h"
#include "core/values.h"

namespace wf {

json::object Peer::toJson() const {
  json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["os"] = OS;
  o["ip"] = IP;
  o["port"] = Port;
  return o;
}

std::string EncodePacket(std::string_view type, const Self& self) {
  json::object o;
  o["app"] = "wayfern";
  o["v"] = 1;
  o["type"] = type;
  o["id"] = self.ID;
  o["name"] = self.Name;
  o["os"] = self.OS;
  o["port"] = self.Port;
  return marshal(o);
}

namespace {

// A text field: absent and null read as empty, any other non-text value
// spoils the whole datagram.
bool readText(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

}  // namespace

std::optional<IncomingPacket> DecodePacket(std::string_view bytes) {
  auto v = parseJSON(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  IncomingPacket p;
  if (!readText(o, "app", p.app) || !readText(o, "type", p.type) || !readText(o, "id", p.id) ||
      !readText(o, "os", p.os))
    return std::nullopt;
  if (auto it = o.find("name"); it != o.end()) p.name = it->value();
  if (auto it = o.find("port"); it != o.end()) p.port = it->value();
  return p;
}

int64_t TruncatePort(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(d);
}

Peer PeerFromPacket(const IncomingPacket& p, std::string ip) {
  Peer peer;
  peer.ID = p.id;
  peer.Name = truthyString(&p.name, kPeerFallbackName);
  peer.OS = p.os;
  peer.IP = std::move(ip);
  peer.Port = TruncatePort(jsNumber(&p.port));
  return peer;
}

Peer NormalizePeer(Peer p) {
  p.Name = cleanDisplayName(p.Name);
  if (runeCount(p.Name) > kPeerNameLimit) p.Name = cutRunes(p.Name, kPeerNameLimit);
  if (p.Name.empty()) p.Name = kPeerFallbackName;
  if (p.Port < 1) p.Port = kDefaultPeerPort;
  return p;
}

int DiscoveryPort() {
  const char* env = std::getenv("WF_DISCOVERY_PORT");
  if (!env) return kDefaultDiscoveryPort;
  std::optional<int64_t> v = parseDecimal(env);
  return !v || *v < 1 || *v > INT32_MAX ? kDefaultDiscoveryPort : static_cast<int>(*v);
}

}  // namespace wf
