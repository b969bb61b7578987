#include "core/route_match.h"

namespace wf {
namespace {

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const std::string& PathParams::get(std::string_view name) const {
  static const std::string none;
  for (const auto& [k, v] : values_)
    if (k == name) return v;
  return none;
}

void PathParams::set(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

bool MatchPath(std::string_view pattern, std::string_view path, PathParams* params) {
  if (params) params->clear();
  size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern[p] != '{') {
      if (s >= path.size() || path[s] != pattern[p]) return false;
      ++p;
      ++s;
      continue;
    }
    size_t close = pattern.find('}', p);
    if (close == std::string_view::npos) return false;  // a broken pattern matches nothing
    std::string_view spec = pattern.substr(p + 1, close - p - 1);
    p = close + 1;
    std::string_view name = spec, kind;
    if (size_t colon = spec.find(':'); colon != std::string_view::npos) {
      name = spec.substr(0, colon);
      kind = spec.substr(colon + 1);
    }
    size_t start = s;
    if (name.ends_with('*')) {
      name.remove_suffix(1);
      s = path.size();
    } else if (kind == "hex32") {
      while (s < path.size() && s - start < 32 &&
             ((path[s] >= '0' && path[s] <= '9') || (path[s] >= 'a' && path[s] <= 'f')))
        ++s;
      if (s - start != 32) return false;
    } else {
      auto allowed = [&](char c) {
        if (kind == "key") return wordByte(c) || c == '-';
        if (kind == "seg") return c != '/';
        return wordByte(c);
      };
      while (s < path.size() && allowed(path[s])) ++s;
      if (s == start) return false;
    }
    if (params) params->set(std::string(name), std::string(path.substr(start, s - start)));
  }
  return s == path.size();
}

}  // namespace wf
