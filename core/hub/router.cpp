// Every request enters through handle and is sorted by route: Host check,
// embedded files, public routes, then roles.
#include <algorithm>
#include <boost/regex.hpp>

#include "core/hub/routes.h"
#include "core/hub/server.h"
#include "core/intake/content.h"
#include "core/lan_addresses.h"
#include "core/log.h"
#include "core/net/presence.h"
#include "core/net/tls.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr const char* kNotFound = "Không tìm thấy";
constexpr const char* kBadMethod = "Phương thức không hỗ trợ";
constexpr const char* kNoClient = "Thiếu header X-WF-Client";
constexpr const char* kNoToken = "Thiếu mã kết nối. Hãy quét lại mã QR trên máy tính.";
constexpr const char* kTooManyGuests = "Có quá nhiều thiết bị đang kết nối với máy tính này, hãy thử lại sau";

const boost::regex& portSuffix() {
  static const boost::regex re(R"(:\d+$)");
  return re;
}
const boost::regex& dottedIPv4() {
  static const boost::regex re(R"(^\d{1,3}(\.\d{1,3}){3}$)");
  return re;
}

}  // namespace

// A loopback request is the person at this computer, so its Host must name
// this computer: a page on the LAN whose name rebinds to 127.0.0.1 must not
// get the host role. Requests from the LAN keep the wider rule, as phones
// reach us by address or by a ".local" name.
bool hostHeaderAllowed(std::string_view hostHeader, bool fromLoopback, std::string_view ownHostName) {
  std::string h = boost::regex_replace(std::string(hostHeader), portSuffix(), "");
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  h = toLowerASCII(h);
  std::string own = toLowerASCII(ownHostName);
  if (h.empty() || h == "localhost") return true;
  if (!own.empty() && (h == own || h == own + ".local")) return true;
  if (fromLoopback) {
    if (isLoopbackIP(h)) return true;
    // The computer's own name as mDNS gives it (Studio.local for Studio).
    if (!own.empty() && own.ends_with(".local") && h == own.substr(0, own.size() - 6)) return true;
    return false;
  }
  if (h.ends_with(".local")) return true;
  if (boost::regex_search(h, dottedIPv4())) return true;
  if (h.find(':') != std::string::npos) return true;
  return false;
}

bool tokenMatches(std::string_view presented, std::string_view configured) {
  if (presented.empty() || presented.size() != configured.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(configured[i]);
  return diff == 0;
}

std::string cookieValue(const net::Headers& h, std::string_view name) {
  for (const auto& line : h.values("Cookie")) {
    size_t pos = 0;
    while (pos < line.size()) {
      size_t semi = line.find(';', pos);
      std::string part = line.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
      pos = semi == std::string::npos ? line.size() : semi + 1;
      part = trimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string::npos || part.substr(0, eq) != name) continue;
      std::string v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // Decoded as a query component: "+" is a space, escapes are decoded.
      for (auto& c : v)
        if (c == '+') c = ' ';
      auto d = decodeURIComponent(v);
      return d ? *d : std::string();
    }
  }
  return {};
}

void writeJSON(net::ResponseWriter& w, int status, const json::value& v) {
  if (w.wrote()) return;
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  (void)w.write(marshal(v));
}

Status okAnswer(net::ResponseWriter& w) {
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

Result<json::object> readJSON(net::Request& r) {
  constexpr size_t kLimit = 1 << 20;
  auto body = r.readAll(kLimit, httpError(413, "Dữ liệu quá lớn"));
  if (!body) return body.takeError();
  if (trimSpace(*body).empty()) return json::object{};
  auto v = parseJSON(*body);
  if (!v) return httpError(400, "JSON không hợp lệ");
  if (!v->is_object()) return json::object{};
  return std::move(v->as_object());
}

Status Server::handle(net::ResponseWriter& w, net::Request& r) {
  // No other site may show any of these answers inside a frame of its own.
  w.header().set("X-Frame-Options", "DENY");
  net::addPolicy(w.header(), "frame-ancestors 'none'");
  Status st = route(w, r);
  if (st.ok()) return st;
  const Error& e = st.error();
  if (e.disconnected) return st;
  int status = e.status > 0 ? e.status : 500;
  if (status == 500) logLine("[http] " + r.method + " " + r.path + ": " + e.message);
  json::object o;
  o["error"] = e.message;
  // An upload conflict tells the sender where to resume.
  if (e.offset) o["offset"] = *e.offset;
  writeJSON(w, status, o);
  return {};
}

Status Server::serveStatic(Call& c) {
  std::string name = c.r.path.substr(1);
  if (name.empty()) name = "index.html";
  auto it = static_.find(name);
  if (it == static_.end()) return httpError(404, kNotFound);
  const ServedStaticFile& f = it->second;
  serveContent(c.w, c.r, name, static_cast<int64_t>(f.bytes.size()), ContentSource::memory(f.bytes), false,
               "no-cache", false, f.version);
  return {};
}

Status Server::info(Call& c) {
  json::object o;
  o["app"] = "wayfern";
  o["version"] = Version;
  for (auto& kv : self().toJson()) o[kv.key()] = kv.value();
  o["fp"] = tls_->fingerprint();
  writeJSON(c.w, 200, o);
  return {};
}

// The first route of the given accesses whose pattern takes the path, with
// the method; else the strictest answer any of them gives another method
// (0 when no pattern takes the path).
Server::Match Server::findRoute(const net::Request& r, std::initializer_list<Access> accesses) {
  Match m;
  const bool api = r.path.starts_with("/api/");
  PathParams params;
  for (const Route& rt : routes()) {
    if (std::find(accesses.begin(), accesses.end(), rt.access) == accesses.end()) continue;
    if (api != std::string_view(rt.pattern).starts_with("/api/")) continue;
    if (!MatchPath(rt.pattern, r.path, &params)) continue;
    if (!m.path) m.path = &rt;
    if (r.method == rt.method || std::string_view(rt.method) == "*" ||
        (r.method == "HEAD" && std::string_view(rt.method) == "GET")) {
      m.route = &rt;
      m.params = std::move(params);
      return m;
    }
    m.otherMethods = std::max(m.otherMethods, rt.otherMethods);
  }
  return m;
}

Status Server::run(const Route& rt, Call& c) {
  if (rt.body == Body::TypedJson) {
    std::string ct = c.r.header("Content-Type");
    if (toLowerASCII(trimSpace(ct.substr(0, ct.find(';')))) != "application/json")
      return httpError(415, "Dữ liệu phải là JSON (Content-Type: application/json)");
  }
  if (rt.body == Body::Json || rt.body == Body::TypedJson) {
    auto body = readJSON(c.r);
    if (!body) return body.takeError();
    c.body = std::move(*body);
  }
  return (this->*rt.endpoint)(c);
}

Status Server::route(net::ResponseWriter& w, net::Request& r) {
  std::string ip = remoteIP(r.remoteAddr);
  bool loopback = isLoopbackIP(ip);
  if (!hostHeaderAllowed(r.header("Host"), loopback, hostName())) return httpError(403, "Host không hợp lệ");
  // HEAD is GET without the body: it reads, so it needs no X-WF-Client.
  const bool changes = r.method != "GET" && r.method != "HEAD";
  const bool hasClient = !r.header("X-WF-Client").empty();
  Call c{w, r, Role::Host, {}, {}, {}};

  Match pub = findRoute(r, {Access::Public, Access::Pairing});
  if (pub.route || pub.otherMethods == 405) {
    if (pub.path->access == Access::Pairing && changes && !hasClient) return httpError(403, kNoClient);
    if (!pub.route) return httpError(405, kBadMethod);
    c.params = std::move(pub.params);
    return run(*pub.route, c);
  }

  if (loopback) {
    c.role = Role::Host;
  } else {
    std::string presented = r.header("X-WF-Token");
    if (presented.empty()) presented = r.query.get("k");
    if (presented.empty()) presented = cookieValue(r.headers, "wf_k");
    if (!tokenMatches(presented, token(&c.generation))) return httpError(401, kNoToken);
    c.role = Role::Guest;
  }
  if (changes && !hasClient) return httpError(403, kNoClient);
  if (c.role == Role::Guest) {
    bool full = false;
    c.guest = guests_.ensure(r, c.generation, &full);
    if (!c.guest) {
      // The token changed after this request was admitted.
      if (c.generation != tokenGeneration_.load()) return httpError(401, kNoToken);
      if (full) return httpError(429, kTooManyGuests);
      return httpError(400, "Thiếu mã thiết bị");
    }
  }
  Match m = c.role == Role::Host ? findRoute(r, {Access::Host, Access::Both})
                                 : findRoute(r, {Access::Guest, Access::Both});
  if (!m.route) return m.otherMethods == 405 ? httpError(405, kBadMethod) : httpError(404, kNotFound);
  c.params = std::move(m.params);
  if (c.role == Role::Guest) {
    // Held while it runs, so a new token cuts it off mid-way.
    auto held = guestConns_.hold(r.conn, c.generation);
    if (c.generation != tokenGeneration_.load()) return httpError(401, kNoToken);
    return run(*m.route, c);
  }
  return run(*m.route, c);
}

}  // namespace wf
