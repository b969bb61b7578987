#pragma once
// Publishes this core as a DNS-SD service ("_wayfern._tcp" in "local.") so
// that browsing programs find it. Publishes when serving starts, again when
// the name, port or LAN addresses change (checked every 30 s and after each
// settings save), and withdraws at shutdown.
//
// Threads: one task calls the backend and owns the signature, so neither
// needs a lock; it is a thread of its own because a publish blocks for the
// daemon's answer. Its schedule is a periodic timer of the timer service,
// which only asks for a re-check. refresh() and shutdown() may be called
// from any thread and never block; the backend is set before the task
// starts and never changes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/lan_addresses.h"
#include "core/result.h"
#include "core/self.h"
#include "core/timers.h"

namespace wf {

inline constexpr const char* kServiceType = "_wayfern._tcp";
inline constexpr const char* kServiceDomain = "local.";

struct BonjourRecord {
  std::string instance;
  std::string host;
  int64_t port = 0;
  std::vector<std::string> ips;
  std::vector<std::pair<std::string, std::string>> txt;
};

class BonjourBackend {
 public:
  virtual ~BonjourBackend() = default;
  // Announces the record; the caller withdraws any earlier one first.
  virtual Status publish(const BonjourRecord& rec) = 0;
  // Withdraws what the last successful publish announced, if anything.
  virtual void unpublish() = 0;
  // Whether the announcement of the last successful publish has been lost
  // since (the daemon went away or restarted), so that it must be made again.
  virtual bool lost() const { return false; }
};

// The platform publisher behind dns_sd.h (Avahi's compatibility library on
// Linux). Without a running daemon publish fails at once; otherwise it waits
// a few seconds for the daemon's first answer.
std::unique_ptr<BonjourBackend> NewDnsSdBackend();
// A dns_sd error code in words a person understands, with the number.
std::string DnsSdErrorText(int32_t code);

// The addresses of real (non-virtual) adapters, in rank order, at most four.
std::vector<std::string> AdvertisedIPs(const std::vector<LanAddress>& addrs);
// The host name without a trailing ".local" (kept when that is all there is).
std::string TrimLocalSuffix(std::string host);
// What a change is detected by: the JSON array [name, port, ips].
std::string BonjourSignature(const Self& self, const std::vector<std::string>& ips);
BonjourRecord MakeBonjourRecord(const Self& self, const std::string& hostName, std::vector<std::string> ips);
// The TXT record as the wire carries it: each "key=value" behind its length
// byte (a pair longer than 255 bytes is cut).
std::string EncodeTxt(const std::vector<std::pair<std::string, std::string>>& txt);

struct AdvertiserOptions {
  std::chrono::milliseconds recheckInterval{30'000};
  // Null: the dns_sd publisher, unless WF_NO_BONJOUR is set.
  std::function<std::unique_ptr<BonjourBackend>()> backend;
  std::function<std::vector<LanAddress>()> addresses = [] { return LanAddresses(); };
  std::function<std::string()> hostName;  // null: the system's
};

class Advertiser {
 public:
  Advertiser(TimerService& timers, std::function<Self()> self, AdvertiserOptions opt = {});
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Does nothing at all when WF_NO_BONJOUR is non-empty.
  void start();
  // Asks for a re-check now; a request already waiting is enough.
  void refresh();
  // Ends the task, which withdraws the service.
  void shutdown();
  bool started() const { return backend_ != nullptr; }

 private:
  void run(const std::stop_token& st);
  void publish();

  TimerService& timers_;
  std::function<Self()> self_;
  AdvertiserOptions opt_;
  std::unique_ptr<BonjourBackend> backend_;
  std::string signature_;  // task only
  bool failing_ = false;   // task only: the last publish failed and was said
  std::mutex mu_;          // guards pending_ for the wake-up
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::jthread task_;
  PeriodicTimer recheck_;  // last: stops before the task
};

}  // namespace wf
