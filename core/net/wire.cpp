#include "core/net/wire.h"

#include <ctime>

#include "core/text.h"

namespace wf::net {
namespace {

std::string trimLower(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  std::string out(v.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int checkFraming(const Request& req) {
  auto hosts = req.headers.values("Host");
  if (hosts.size() > 1) return 400;
  if (hosts.empty() && req.versionMinor >= 1) return 400;
  auto lengths = req.headers.values("Content-Length");
  if (lengths.size() > 1) return 400;
  if (lengths.size() == 1) {
    std::string v = trimLower(lengths[0]);
    if (v.empty() || v.size() > 18) return 400;
    for (char c : v)
      if (c < '0' || c > '9') return 400;
  }
  auto codings = req.headers.values("Transfer-Encoding");
  if (!codings.empty()) {
    if (!lengths.empty()) return 400;
    if (codings.size() > 1 || trimLower(codings[0]) != "chunked") return 501;
  }
  return 0;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) {
      rawQuery = std::string(target.substr(1));
      path.assign(1, '/');
      return true;
    }
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return percentDecode(rawPath, path, false);
}

std::string httpDate() { return httpDate(std::time(nullptr)); }

std::string httpDate(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(text);
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm g{};
    const char* end = strptime(s.c_str(), form, &g);
    if (end == nullptr || *end != '\0') continue;
    return timegm(&g);
  }
  return std::nullopt;
}

}  // namespace wf::net
