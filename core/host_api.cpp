// The host's own endpoints: event stream, state snapshot, settings, folder,
// main window, and the dispatcher for the rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <filesystem>

#include "core/access/qr.h"
#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/lan_addresses.h"
#include "core/presence.h"
#include "core/random.h"
#include "core/server.h"
#include "core/sse.h"
#include "core/text.h"

namespace wf {
namespace {

// Returns the success Status, since the 404 is already written and the caller has nothing left to
// answer.
Status notFound(net::ResponseWriter& w) {
  writeJSON(w, 404, json::object{{"error", "Không tìm thấy"}});
  return {};
}

Status okAnswer(net::ResponseWriter& w) {
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

// Creating and deleting a file proves more than permission bits: a folder on
// a read-only volume or one full to the last block fails here.
bool writable(const std::string& dir) {
  // The random suffix keeps two checks running at once in the same folder from meeting on one
  // name.
  std::string probe = joinPath(dir, ".wfcheck-" + randomHex(8));
  // O_EXCL makes open fail if the name exists, so the unlink below can only remove a file this
  // call created.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

// Copies the three fields under one lock, so they belong to the same state of the configuration.
// The token is left out; hostState adds it under its own key.
json::object Server::publicSettings() const {
  std::lock_guard lock(cfgMu_);
  json::object o;
  o["autoAccept"] = cfg_.AutoAccept;
  o["name"] = cfg_.Name;
  o["saveDir"] = cfg_.SaveDir;
  return o;
}

// A version of 0 stands for "no wallpaper set". The typed zero gives both branches the same type,
// int64_t.
json::object Server::themeJson() const {
  std::lock_guard lock(cfgMu_);
  json::object o;
  o["wallpaper"] = cfg_.wallpaper ? cfg_.wallpaper->V : int64_t{0};
  return o;
}

// Tests the routes from top to bottom and the first match answers. Where a route names a method,
// the same path with another method falls through to the 404 at the end: POST /api/qr is "not
// found", not "method not allowed".
Status Server::routeHost(net::ResponseWriter& w, net::Request& r) {
  // Static, so each pattern is compiled once, at the first call, and not for every request.
  static const boost::regex stagePath(R"(^/api/stage/(\w+)(/send)?$)");
  static const boost::regex outboxPath(R"(^/api/outbox/([\w-]+)$)");
  static const boost::regex receivedPath(R"(^/api/received/(\w+)$)");
  const std::string& m = r.method;
  const std::string& p = r.path;
  boost::smatch sm;
  if (m == "GET" && p == "/api/events") {
    // The two callbacks attach the stream to the event hub and detach it again; without the
    // second, the hub would go on holding a stream whose page has left.
    return serveSSE(
        w, r, [this](const std::shared_ptr<SseStream>& s) { events_.addHostStream(s); },
        [this](const std::shared_ptr<SseStream>& s) { events_.removeHostStream(s); }, opt_.ssePing);
  }
  if (m == "GET" && p == "/api/state") return hostState(w, r);
  // No method is tested here, so the handler gets them all and has to tell them apart itself.
  if (p == "/api/theme/wallpaper") return wallpaperHandler(w, r, true);
  if (m == "GET" && p == "/api/qr") return hostQR(w, r);
  if (m == "POST" && p == "/api/settings") return hostSettings(w, r);
  if (m == "POST" && p == "/api/open-folder") {
    desktop().OpenFolder(saveDir());
    return okAnswer(w);
  }
  if (m == "POST" && p == "/api/app/show") {
    desktop().ShowMain();
    return okAnswer(w);
  }
  if (m == "POST" && p == "/api/devices/add") return addDevice(w, r);
  if (m == "POST" && p == "/api/offer/respond") return offerRespond(w, r);
  if (m == "POST" && p == "/api/pair/respond") return pairRespond(w, r);
  if (m == "POST" && p == "/api/send/offer") return sendOffer(w, r);
  if (m == "POST" && p == "/api/stage") return stageFiles(w, r);
  // One pattern serves two paths: /api/stage/ab12 gives the id "ab12" and false,
  // /api/stage/ab12/send gives the same id and true. The method is passed on unchecked in r.
  if (boost::regex_search(p, sm, stagePath)) return stageRoute(w, r, sm[1].str(), sm[2].matched);
  if (p.starts_with("/api/relay/")) return relay(w, r);
  // Unlike the stage and received ids, this one may contain hyphens.
  if (m == "POST" && boost::regex_search(p, sm, outboxPath)) return hostOutboxAdd(w, r, sm[1].str());
  if (m == "GET" && boost::regex_search(p, sm, receivedPath)) return receivedFile(w, r, sm[1].str());
  return notFound(w);
}

// Gathers in one answer what a host page needs to draw itself; the "role" key tells it from the
// guest's state. Each part is read by its own call, so a change between two calls can show in one
// part and not in another.
Status Server::hostState(net::ResponseWriter& w, net::Request& r) {
  json::array received = receivedList(120);
  json::array offers = offers_.list();
  json::object o;
  o["received"] = std::move(received);
  o["role"] = "host";
  o["self"] = self().toJson();
  o["settings"] = publicSettings();
  o["token"] = cfg_.Token;
  json::array addrs;
  for (const auto& a : LanAddresses()) addrs.push_back(toJson(a));
  o["addresses"] = std::move(addrs);
  o["devices"] = deviceList();
  o["offers"] = std::move(offers);
  o["pairs"] = pairs_.list();
  o["theme"] = themeJson();
  writeJSON(w, 200, sortedKeys(o));
  return {};
}

// Works in two stages: the folder is resolved, created and tried out first, then all accepted
// fields are changed and saved in one withConfig call. A key that is missing or has the wrong type
// leaves its setting as it is.
Status Server::hostSettings(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  const json::object& b = *body;
  // Stays empty unless a usable folder was sent, and then SaveDir is not touched.
  std::optional<std::string> newDir;
  if (auto it = b.find("saveDir"); it != b.end() && it->value().is_string()) {
    std::string raw(it->value().as_string());
    if (!trimSpace(raw).empty()) {
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(raw, ec);
      // Normalising can leave a trailing slash, which is cut below: "/data/a/../b/" becomes
      // "/data/b/" and then "/data/b". The root "/" is one character long and keeps its slash.
      std::string shown = ec ? raw : abs.lexically_normal().string();
      if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
      // The order matters: an unresolved path creates nothing, and the write test needs the folder
      // to exist.
      if (ec || !mkdirAll(shown, 0755).ok() || !writable(shown))
        return httpError(400, "Không ghi được vào thư mục: " + shown);
      newDir = shown;
    }
  }
  Status saved = withConfig([&](Config& c) -> Status {
    if (auto it = b.find("name"); it != b.end() && it->value().is_string()) {
      std::string n = trimSpace(std::string_view(it->value().as_string()));
      // A blank name keeps the old one; a name of 50 characters keeps its first 40.
      if (!n.empty()) c.Name = cutRunes(n, 40);
    }
    if (auto it = b.find("autoAccept"); it != b.end() && it->value().is_bool())
      c.AutoAccept = it->value().as_bool();
    if (newDir) c.SaveDir = *newDir;
    return c.Save();
  });
  // A failed save returns before the announcement, so no page is told of settings that are not on
  // disk.
  if (!saved) return saved;
  announceChange();
  json::object o;
  o["ok"] = true;
  // Read back from the configuration, so the page sees the trimmed name and the normalised folder,
  // not what it sent.
  o["settings"] = publicSettings();
  writeJSON(w, 200, o);
  return {};
}

// Draws the join link for the address the page asked for, else for the first LAN address. With no
// network the loopback address still gives a valid picture, though its link works only on this
// machine.
Status Server::hostQR(net::ResponseWriter& w, net::Request& r) {
  std::string ip = r.query.get("ip");
  if (ip.empty()) {
    auto addrs = LanAddresses();
    ip = addrs.empty() ? "127.0.0.1" : addrs.front().address;
  }
  auto svg = QRSVG(joinLink(ip, static_cast<int>(cfg_.Port), cfg_.Token));
  // Has to come before writeHeader: once the 200 is out, the failure could no longer be reported
  // as an error status.
  if (!svg) return internalError(svg.error().message);
  w.header().set("Content-Type", "image/svg+xml");
  // The picture contains the access token, so no cache may keep a copy.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  return w.write(*svg);
}

}  // namespace wf
