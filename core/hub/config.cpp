#include "core/hub/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/clock.h"
#include "core/desktop/platform.h"
#include "core/fsutil.h"
#include "core/lan_addresses.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const char* const kKeys[] = {"id",         "name",        "token",     "port",      "saveDir",
                             "autoAccept", "manualPeers", "wallpaper", "acceptFrom"};

// The field a key selects: the exact key first, else one that matches
// without regard to letter case, as the file may have been edited by hand.
const char* fieldFor(std::string_view key) {
  for (const char* k : kKeys)
    if (key == k) return k;
  for (const char* k : kKeys)
    if (toLowerASCII(key) == toLowerASCII(k)) return k;
  return nullptr;
}

std::optional<int64_t> asInt(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.as_uint64());
  return std::nullopt;
}

// A port from the file: only a value a socket can have counts; anything else
// is treated like a value of the wrong type, as it would be truncated when
// connecting or listening.
std::optional<int64_t> asPort(const json::value& v) {
  auto n = asInt(v);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

ManualPeer peerFrom(const json::value& v) {
  ManualPeer p;
  if (!v.is_object()) return p;
  for (const auto& kv : v.as_object()) {
    std::string k = toLowerASCII(std::string_view(kv.key()));
    if (k == "ip" && kv.value().is_string()) p.IP = std::string(kv.value().as_string());
    if (k == "port") {
      if (auto n = asPort(kv.value())) p.Port = *n;
    }
  }
  return p;
}

// Applies one decoded file over the defaults. A value of the wrong type
// leaves its field as it was; the others are still taken.
void apply(Config& c, const json::object& o) {
  for (const auto& kv : o) {
    const char* f = fieldFor(std::string_view(kv.key()));
    if (f == nullptr) continue;
    const json::value& v = kv.value();
    std::string_view name(f);
    if (v.is_null()) {
      if (name == "manualPeers") c.ManualPeers.clear();
      if (name == "wallpaper") c.wallpaper.reset();
      continue;
    }
    if (name == "id" && v.is_string()) c.ID = std::string(v.as_string());
    if (name == "name" && v.is_string()) c.Name = std::string(v.as_string());
    if (name == "token" && v.is_string()) c.Token = std::string(v.as_string());
    if (name == "saveDir" && v.is_string()) c.SaveDir = std::string(v.as_string());
    if (name == "autoAccept" && v.is_bool()) c.AutoAccept = v.as_bool();
    if (name == "acceptFrom" && v.is_string() && validAcceptFrom(v.as_string()))
      c.AcceptFrom = std::string(v.as_string());
    if (name == "port") {
      if (auto n = asPort(v)) c.Port = *n;
    }
    if (name == "manualPeers" && v.is_array()) {
      c.ManualPeers.clear();
      // An entry without a usable port could never be reached; it is dropped.
      for (const auto& e : v.as_array())
        if (ManualPeer p = peerFrom(e); p.Port != 0) c.ManualPeers.push_back(std::move(p));
    }
    if (name == "wallpaper" && v.is_object()) {
      Wallpaper w;
      for (const auto& wkv : v.as_object()) {
        std::string k = toLowerASCII(std::string_view(wkv.key()));
        if (k == "file" && wkv.value().is_string()) w.File = std::string(wkv.value().as_string());
        if (k == "v") {
          if (auto n = asInt(wkv.value())) w.V = *n;
        }
      }
      c.wallpaper = w;
    }
  }
}

}  // namespace

std::string ConfigDir() {
  std::string d = envOr("WF_CONFIG_DIR");
  if (!d.empty()) return d;
  std::string h = homeDir();
  if (h.empty()) return ".wayfern";
  return joinPath(h, ".wayfern");
}

std::string defaultNameFrom(std::string host) {
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  if (host.ends_with(".LOCAL")) host.resize(host.size() - 6);
  if (host.empty()) return std::string(fallbackDeviceName());
  return host;
}

std::string defaultName() { return defaultNameFrom(hostName()); }

bool validAcceptFrom(std::string_view v) {
  return v == kAcceptAsk || v == kAcceptTrusted || v == kAcceptAnyone;
}

std::string Config::acceptFrom() const {
  if (!AcceptFrom.empty()) return AcceptFrom;
  return AutoAccept ? kAcceptAnyone : kAcceptAsk;
}

void Config::setAcceptFrom(const std::string& v) {
  AcceptFrom = v;
  AutoAccept = v == kAcceptAnyone;
}

std::string Config::fileText() const {
  json::object o = extra;
  o["id"] = ID;
  o["name"] = Name;
  o["token"] = Token;
  o["port"] = filePort.value_or(Port);
  o["saveDir"] = fileSaveDir.value_or(SaveDir);
  o["autoAccept"] = acceptFrom() == kAcceptAnyone;
  if (!AcceptFrom.empty()) o["acceptFrom"] = AcceptFrom;
  json::array peers;
  for (const auto& p : ManualPeers) {
    json::object e;
    e["ip"] = p.IP;
    e["port"] = p.Port;
    peers.push_back(std::move(e));
  }
  o["manualPeers"] = std::move(peers);
  if (wallpaper) {
    json::object w;
    w["file"] = wallpaper->File;
    w["v"] = wallpaper->V;
    o["wallpaper"] = std::move(w);
  } else {
    o["wallpaper"] = nullptr;
  }
  return marshalIndent(sortedKeys(o), JsonEscape::Html);
}

Status Config::Save() const { return writeFileAtomic(joinPath(dir, "config.json"), fileText(), 0600); }

Result<Config> LoadConfig() {
  std::string dir = ConfigDir();
  // The state folder holds the token: for this user alone (an existing
  // folder keeps its mode).
  if (auto s = mkdirAll(dir, 0700); !s) return s.takeError();
  Config c;
  c.ID = randomUUID();
  c.Name = defaultName();
  c.Token = randomHex(12);
  c.Port = kDefaultPort;
  std::string home = homeDir();
  c.SaveDir = joinPath(joinPath(home, "Downloads"), "Wayfern");
  c.dir = dir;

  std::string path = joinPath(dir, "config.json");
  auto text = readFile(path);
  struct stat st {};
  if (!text && (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)) {
    // There but unreadable (permissions, a disk error): starting anyway
    // would replace the token every paired device holds.
    return internalError("Không đọc được " + path + " (" + text.error().message +
                         "). Hãy sửa quyền truy cập của tệp rồi mở lại Wayfern.");
  }
  // A new installation takes offers from trusted devices without asking.
  if (!text) c.AcceptFrom = kAcceptTrusted;
  if (text) {
    auto parsed = parseJSON(*text, ParseOptions{.numbersAsDouble = false});
    if (parsed && parsed->is_object()) {
      const json::object& o = parsed->as_object();
      c.extra = o;
      apply(c, o);
      for (const char* k : kKeys) c.extra.erase(k);
    } else {
      // Keep the damaged file for a person to recover the old token from,
      // before the defaults replace it.
      std::string aside = path + ".bad-" + std::to_string(systemClock().wallMs());
      if (::rename(path.c_str(), aside.c_str()) == 0)
        logLine("config.json không đọc được, đã giữ lại ở " + aside);
    }
  }

  if (!c.AcceptFrom.empty()) c.AutoAccept = c.AcceptFrom == kAcceptAnyone;

  if (std::string env = envOr("WF_PORT"); !env.empty()) {
    // No socket has a port outside 1..65535; a larger one would be
    // truncated when listening.
    auto p = parseDecimal(env);
    if (!p || *p < 1 || *p > 65535)
      return internalError("WF_PORT=" + env + " không phải là cổng hợp lệ. Hãy đặt một số từ 1 đến 65535.");
    if (*p != c.Port) c.filePort = c.Port;
    c.Port = *p;
  }
  if (std::string sd = envOr("WF_SAVE_DIR"); !sd.empty()) {
    if (sd != c.SaveDir) c.fileSaveDir = c.SaveDir;
    c.SaveDir = sd;
  }
  if (auto s = mkdirAll(c.SaveDir, 0755); !s) return s.takeError();
  if (auto s = c.Save(); !s) return s.takeError();
  return c;
}

}  // namespace wf
