#pragma once
// Guests (browsers that hold the access token) and the device list.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/net/http.h"

namespace wf {

class SseStream;

// A device name folded for sorting: Unicode lower case, letter by letter.
std::string lowerName(std::string_view s);

// A file waiting in a guest's outbox.
struct OutboxItem {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string kind;
  int64_t at = 0;     // ms since the epoch
  std::string path;   // the file on disk
  bool keep = false;  // a file the core does not own: never deleted
  json::object toJson() const;
};

// All fields are guarded by the server's mutex.
struct Guest {
  std::string id;
  std::string name = "Thiết bị";
  std::string os = "other";
  std::string ip;
  std::set<std::shared_ptr<SseStream>> streams;
  std::vector<OutboxItem> outbox;
  std::chrono::steady_clock::time_point lastSeen;
  json::array outboxJson() const;
};

// The guest id of a request ("client" query value, else X-Client-Id), cut to
// 64 code points; empty when it is not 8 to 64 of [A-Za-z0-9_-].
std::string guestIdOf(const net::Request& r);
std::string guestOS(std::string_view name, std::string_view userAgent);
bool validClientId(std::string_view id);

}  // namespace wf
