// The host's own endpoints: event stream, state snapshot, settings, folder,
// main window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/access/qr.h"
#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/lan_addresses.h"
#include "core/log.h"
#include "core/net/sse.h"
#include "core/random.h"
#include "core/text.h"

namespace wf {
namespace {

// Creating and deleting a file proves more than permission bits: a folder on
// a read-only volume or one full to the last block fails here.
bool writable(const std::string& dir) {
  std::string probe = joinPath(dir, ".wfcheck-" + randomHex(8));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

json::object Server::publicSettings() const {
  std::lock_guard lock(cfgMu_);
  json::object o;
  o["acceptFrom"] = cfg_.acceptFrom();
  o["autoAccept"] = cfg_.acceptFrom() == kAcceptAnyone;
  o["name"] = cfg_.Name;
  o["saveDir"] = cfg_.SaveDir;
  return o;
}

json::object Server::themeJson() const {
  std::lock_guard lock(cfgMu_);
  json::object o;
  o["wallpaper"] = cfg_.wallpaper ? cfg_.wallpaper->V : int64_t{0};
  return o;
}

Status Server::hostEvents(Call& c) {
  return serveSSE(
      c.w, c.r, [this](const std::shared_ptr<SseStream>& s) { events_.addHostStream(s); },
      [this](const std::shared_ptr<SseStream>& s) { events_.removeHostStream(s); });
}

Status Server::openFolder(Call& c) {
  desktop().OpenFolder(saveDir());
  return okAnswer(c.w);
}

Status Server::showApp(Call& c) {
  desktop().ShowMain();
  return okAnswer(c.w);
}

Status Server::hostState(Call& c) {
  json::array received = receivedList(120);
  json::array offers = offers_.list();
  json::object o;
  o["received"] = std::move(received);
  o["role"] = "host";
  o["sent"] = sentList();
  o["self"] = self().toJson();
  o["settings"] = publicSettings();
  o["token"] = token();
  json::array addrs;
  for (const auto& a : LanAddresses()) addrs.push_back(toJson(a));
  o["addresses"] = std::move(addrs);
  o["devices"] = deviceList();
  o["offers"] = std::move(offers);
  o["pairs"] = pairs_.list();
  o["theme"] = themeJson();
  writeJSON(c.w, 200, sortedKeys(o));
  return {};
}

Status Server::hostSettings(Call& c) {
  const json::object& b = c.body;
  std::optional<std::string> newDir;
  if (auto it = b.find("saveDir"); it != b.end() && it->value().is_string()) {
    std::string raw(it->value().as_string());
    if (!trimSpace(raw).empty()) {
      std::optional<std::string> abs = absoluteClean(raw);
      std::string shown = abs ? *abs : raw;
      if (!abs || !mkdirAll(shown, 0755).ok() || !writable(shown))
        return httpError(400, "Không ghi được vào thư mục: " + shown);
      newDir = shown;
    }
  }
  Status saved = withConfig([&](Config& cfg) -> Status {
    if (auto it = b.find("name"); it != b.end() && it->value().is_string()) {
      std::string n = trimSpace(std::string_view(it->value().as_string()));
      if (!n.empty()) cfg.Name = cutRunes(n, 40);
    }
    // The older switch: on is "anyone", off is "ask every time".
    if (auto it = b.find("autoAccept"); it != b.end() && it->value().is_bool())
      cfg.setAcceptFrom(it->value().as_bool() ? kAcceptAnyone : kAcceptAsk);
    if (auto it = b.find("acceptFrom");
        it != b.end() && it->value().is_string() && validAcceptFrom(it->value().as_string()))
      cfg.setAcceptFrom(std::string(it->value().as_string()));
    if (newDir) {
      cfg.SaveDir = *newDir;
      cfg.fileSaveDir.reset();  // chosen here: it lasts
    }
    return cfg.Save();
  });
  if (!saved) return saved;
  announceChange();
  json::object o;
  o["ok"] = true;
  o["settings"] = publicSettings();
  writeJSON(c.w, 200, o);
  return {};
}

// Revoking access: a new token, and everyone who joined with the old one is
// let go. The file is written first: a token that could not be saved would
// come back at the next start, so the old one stays until the new one is safe.
Status Server::rotateToken(Call& c) {
  std::string fresh = randomHex(12);
  uint64_t generation = 0;
  Status saved = withConfig([&](Config& cfg) -> Status {
    Config next = cfg;
    next.Token = fresh;
    if (Status s = next.Save(); !s) return s;
    cfg.Token = fresh;
    generation = ++tokenGeneration_;
    return {};
  });
  if (!saved) return saved;
  // Streams attached before the guests are forgotten are closed here; a
  // stream that opens later is refused by its generation.
  guests_.forgetAll(generation);
  // Chunks still arriving and downloads still leaving under the old token
  // end here: their connections are cut, and nothing of them is placed.
  guestConns_.cutBefore(generation);
  events_.closeGuestStreams();
  pairs_.forgetAccepted();
  // Unfinished uploads stay with the store: a guest that joins again with
  // the new link resumes them under the same client id.
  toHosts("token", json::object{{"token", fresh}});
  logLine("[access] new access token; every guest must join again");
  writeJSON(c.w, 200, json::object{{"token", fresh}});
  return {};
}

std::string Server::token(uint64_t* generation) const {
  std::lock_guard lock(cfgMu_);
  if (generation) *generation = tokenGeneration_.load();
  return cfg_.Token;
}

Status Server::hostQR(Call& c) {
  net::ResponseWriter& w = c.w;
  std::string ip = c.r.query.get("ip");
  if (ip.empty()) {
    auto addrs = LanAddresses();
    ip = addrs.empty() ? "127.0.0.1" : addrs.front().address;
  }
  auto svg = QRSVG(joinLink(ip, static_cast<int>(cfg_.Port), token()));
  if (!svg) return internalError(svg.error().message);
  w.header().set("Content-Type", "image/svg+xml");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  return w.write(*svg);
}

}  // namespace wf
