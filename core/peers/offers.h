#pragma once
// The receiving side of the peer transfer protocol: offers waiting for the
// person at this computer, and the sessions that accepted offers become.
//
// The tables are kept by the offer desk (offer_desk.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/net/wakeup.h"
#include "core/timers.h"

namespace wf {

inline constexpr size_t kMaxOfferFiles = 5000;
inline constexpr size_t kSenderIdLimit = 64;
inline constexpr size_t kSenderNameLimit = 60;
inline constexpr size_t kSenderOsLimit = 20;
inline constexpr const char* kSenderFallbackOs = "other";
inline constexpr std::chrono::hours kSessionIdle{6};

// Who offers.
struct Sender {
  std::string ID;
  std::string Name;
  std::string OS;
  int64_t Port = 0;
  // The certificate the offer came with ("" for plain HTTP): the session's
  // uploads must come with the same one.
  std::string Fp;
};

// One offered file. Sizes stay numbers as received: a fractional size is
// accepted with the offer and refused when the file is started.
struct FileInfo {
  std::string Name;
  double Size = 0;
  json::object toJson() const;
};

struct Offer {
  std::string id;
  Sender from;
  std::string ip;  // the address it came from
  std::vector<FileInfo> files;
  double totalSize = 0;
  int64_t atMs = 0;  // arrival, ms since the epoch
  std::chrono::milliseconds timeout{60'000};
  TimerHandle timer;

  // The one answer, set once by whoever decides.
  std::mutex resultMu;
  std::optional<json::object> result;
  net::WakeFd signal;  // signalled once the answer is set

  // The offer as host pages and the desktop see it.
  json::object toPublic() const;
};

struct Session {
  std::string id;
  Sender from;
  std::vector<FileInfo> files;  // a file's index here is its number on the wire
  std::set<int> done;
  std::chrono::steady_clock::time_point touched;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace wf
