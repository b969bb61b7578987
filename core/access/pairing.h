#pragma once
// Pairing by code: a device without the access token (the native phone app)
// asks for it, shows a four-digit code, and receives the token once the
// person at the computer has compared the code and agreed.
//
// The requests are kept by the pairing desk (pairing_desk.h).
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/timers.h"

namespace wf {

// A pairing request as host pages see it (the "pair" event and the host
// state's "pairs").
struct PairPublic {
  std::string id;    // 32 hex digits
  std::string name;  // at most 40 code points
  std::string os;
  std::string ip;
  std::string code;
  int64_t at = 0;         // ms since the epoch
  int64_t expiresAt = 0;  // ms since the epoch
  json::object toJson() const;
};

// Guarded by the pairing desk's mutex.
struct PairRequest {
  PairPublic pub;
  std::string client;  // the requester's client id; only it may read the outcome
  std::string state = "pending";
  // The expiry timer while pending, then the timer that forgets the request.
  TimerHandle timer;
  uint64_t seq = 0;  // creation order, for requests made in the same millisecond
};

// Four decimal digits, uniform over 0000..9999.
std::string pairCode();

}  // namespace wf
