#include "core/net/http.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace wf::net {

void addPolicy(Headers& h, std::string_view directives) {
  std::string csp = h.get("Content-Security-Policy");
  h.set("Content-Security-Policy",
        csp.empty() ? std::string(directives) : csp + "; " + std::string(directives));
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

namespace {

// Form decoding: "+" is a space. A malformed escape makes the pair unusable,
// as browsers and Go's url.ParseQuery drop it.
bool unescapeQuery(std::string_view in, std::string& out) { return percentDecode(in, out, true); }

}  // namespace

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string k, v;
    if (!unescapeQuery(part.substr(0, eq), k)) continue;
    if (eq != std::string_view::npos && !unescapeQuery(part.substr(eq + 1), v)) continue;
    pairs_.emplace_back(std::move(k), std::move(v));
  }
}

std::string Query::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

bool Query::has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

IoResult Request::read(char* buf, size_t n) const {
  if (body == nullptr) return {};
  return body->read(buf, n);
}

Result<std::string> Request::readAll(size_t limit, const Error& tooLarge) const {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    IoResult r = read(buf, sizeof buf);
    if (!r.ok()) return errDisconnected();
    if (r.n == 0) return out;
    if (out.size() + r.n > limit) return tooLarge;
    out.append(buf, r.n);
  }
}

std::string statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

}  // namespace wf::net
