#include "core/peers/advertiser.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/json.h"
#include "core/log.h"
#include "core/net/wakeup.h"

namespace wf {

std::vector<std::string> AdvertisedIPs(const std::vector<LanAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (a.isVirtual) continue;
    if (out.size() == 4) break;
    out.push_back(a.address);
  }
  return out;
}

std::string TrimLocalSuffix(std::string host) {
  constexpr std::string_view kLocal = ".local";
  if (host.size() > kLocal.size() && host.ends_with(kLocal)) host.resize(host.size() - kLocal.size());
  return host;
}

std::string BonjourSignature(const Self& self, const std::vector<std::string>& ips) {
  json::array list;
  for (const auto& ip : ips) list.push_back(json::string(ip));
  return marshal(json::array{json::string(self.Name), self.Port, std::move(list)});
}

BonjourRecord MakeBonjourRecord(const Self& self, const std::string& hostName, std::vector<std::string> ips) {
  BonjourRecord r;
  r.instance = "Wayfern-" + self.ID.substr(0, 8);
  r.host = TrimLocalSuffix(hostName);
  r.port = self.Port;
  std::string joined;
  for (size_t i = 0; i < ips.size(); ++i) joined += (i ? "," : "") + ips[i];
  r.ips = std::move(ips);
  r.txt = {
      {"id", self.ID}, {"name", self.Name}, {"os", self.OS}, {"v", "1"}, {"port", std::to_string(self.Port)},
      {"ips", joined}};
  return r;
}

std::string EncodeTxt(const std::vector<std::pair<std::string, std::string>>& txt) {
  std::string out;
  for (const auto& [k, v] : txt) {
    std::string entry = k + "=" + v;
    if (entry.size() > 255) entry.resize(255);
    out.push_back(static_cast<char>(entry.size()));
    out += entry;
  }
  return out;
}

std::string DnsSdErrorText(int32_t code) {
  std::string words;
  switch (code) {
    case kDNSServiceErr_Unknown:
      // What Avahi's compatibility library answers when neither the daemon
      // nor the system bus can be reached.
      words =
          "không có trình nền mDNS nào đang chạy (trên Linux: avahi-daemon) hoặc không liên lạc được với nó";
      break;
    case -65563:  // kDNSServiceErr_ServiceNotRunning, not in every dns_sd.h
      words = "dịch vụ mDNS không chạy";
      break;
    case kDNSServiceErr_NameConflict:
      words = "tên dịch vụ đã có máy khác dùng trên mạng";
      break;
    case kDNSServiceErr_BadParam:
      words = "trình nền mDNS từ chối bản ghi";
      break;
    default:
      words = "trình nền mDNS báo lỗi";
  }
  return words + " (" + std::to_string(code) + ")";
}

namespace {

// How long publish waits for the daemon's first answer. Avahi probes the
// host name and then the service name before it answers; a daemon that has
// just started needs both.
constexpr std::chrono::milliseconds kFirstAnswerWait{5000};

// Avahi's compatibility library (and Bonjour alike) delivers the daemon's
// answers only when the registration's socket is processed: a registration
// made while the daemon is still starting is committed only once that
// socket tells of the daemon's state change, and a daemon that goes away is
// noticed the same way. So publish processes the socket until the first
// answer, and a watcher thread keeps doing so until unpublish.
class DnsSdBackend : public BonjourBackend {
 public:
  ~DnsSdBackend() override { unpublish(); }

  Status publish(const BonjourRecord& rec) override {
    if (rec.port < 1 || rec.port > 65535)
      return internalError("dns_sd: cổng không hợp lệ " + std::to_string(rec.port));
    std::string txt = EncodeTxt(rec.txt);
    answered_ = false;
    failure_ = kDNSServiceErr_NoError;
    DNSServiceRef ref = nullptr;
    // Every interface, and the host name and addresses the daemon knows for
    // this machine.
    DNSServiceErrorType err =
        DNSServiceRegister(&ref, 0, kDNSServiceInterfaceIndexAny, rec.instance.c_str(), kServiceType,
                           kServiceDomain, nullptr, htons(static_cast<uint16_t>(rec.port)),
                           static_cast<uint16_t>(txt.size()), txt.data(), &DnsSdBackend::answered, this);
    if (err != kDNSServiceErr_NoError) return internalError("dns_sd: " + DnsSdErrorText(err));
    ref_ = ref;
    // An I/O deadline for the daemon's answer, not a schedule: real time.
    auto deadline = std::chrono::steady_clock::now() + kFirstAnswerWait;
    while (!answered_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !processOnce(static_cast<int>(left.count()))) break;
    }
    if (!answered_ || failure_ != kDNSServiceErr_NoError) {
      std::string why = answered_ ? DnsSdErrorText(failure_)
                                  : "trình nền mDNS không trả lời trong " +
                                        std::to_string(kFirstAnswerWait.count() / 1000) + " s";
      release();
      return internalError("dns_sd: " + why);
    }
    watcher_ = std::jthread([this](const std::stop_token& st) { watch(st); });
    return {};
  }

  void unpublish() override {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      wake_.signal();
      watcher_.join();
      wake_.drain();
    }
    release();
  }

  bool lost() const override { return failure_ != kDNSServiceErr_NoError; }

 private:
  static void answered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err, const char*, const char*,
                       const char*, void* ctx) {
    auto* self = static_cast<DnsSdBackend*>(ctx);
    if (err != kDNSServiceErr_NoError) self->failure_ = err;
    self->answered_ = true;
  }

  // Waits up to timeoutMs (-1: without end) for the daemon's socket and
  // processes what arrived. False when the wait timed out, was woken, or
  // the connection to the daemon broke.
  bool processOnce(int timeoutMs) {
    pollfd p[2] = {{DNSServiceRefSockFD(ref_), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) return errno == EINTR;
    if (n == 0 || p[1].revents != 0) return false;
    if (DNSServiceProcessResult(ref_) != kDNSServiceErr_NoError) {
      if (failure_ == kDNSServiceErr_NoError) failure_ = kDNSServiceErr_Unknown;
      return false;
    }
    return true;
  }

  void watch(const std::stop_token& st) {
    while (!st.stop_requested() && !lost() && processOnce(-1)) {
    }
  }

  void release() {
    if (ref_) DNSServiceRefDeallocate(ref_);
    ref_ = nullptr;
  }

  DNSServiceRef ref_ = nullptr;
  net::WakeFd wake_;  // ends the watcher's wait
  // Set by the answer callback: on the publishing thread until publish
  // returns, then on the watcher thread.
  std::atomic<bool> answered_{false};
  std::atomic<DNSServiceErrorType> failure_{kDNSServiceErr_NoError};
  std::jthread watcher_;  // runs between a successful publish and unpublish
};

}  // namespace

// The entry point sets AVAHI_COMPAT_NOWARN before any thread starts.
std::unique_ptr<BonjourBackend> NewDnsSdBackend() { return std::make_unique<DnsSdBackend>(); }

Advertiser::Advertiser(TimerService& timers, std::function<Self()> self, AdvertiserOptions opt)
    : timers_(timers), self_(std::move(self)), opt_(std::move(opt)) {}

Advertiser::~Advertiser() {
  recheck_.stop();
  task_.request_stop();
  cv_.notify_all();
  task_ = {};
}

void Advertiser::start() {
  const char* off = std::getenv("WF_NO_BONJOUR");
  if (off && *off) return;
  backend_ = opt_.backend ? opt_.backend() : NewDnsSdBackend();
  if (!backend_) return;
  task_ = std::jthread([this](const std::stop_token& st) { run(st); });
  recheck_ = PeriodicTimer(timers_, opt_.recheckInterval, [this] { refresh(); });
}

void Advertiser::refresh() {
  if (!backend_) return;
  {
    std::lock_guard lock(mu_);
    pending_ = true;  // one slot: a request already waiting is enough
  }
  cv_.notify_all();
}

void Advertiser::shutdown() {
  if (!backend_) return;
  recheck_.stop();
  task_.request_stop();
  cv_.notify_all();
}

void Advertiser::run(const std::stop_token& st) {
  for (;;) {
    publish();
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [this] { return pending_; }) || st.stop_requested()) {
      lock.unlock();
      backend_->unpublish();
      return;
    }
    pending_ = false;
  }
}

void Advertiser::publish() {
  Self self = self_();
  std::vector<std::string> ips = AdvertisedIPs(opt_.addresses());
  std::string sig = BonjourSignature(self, ips);
  // A registration the daemon dropped since (it stopped or restarted) is
  // made again even though nothing changed.
  if (sig == signature_ && !backend_->lost()) return;
  signature_ = sig;
  std::string host = opt_.hostName ? opt_.hostName() : wf::hostName();
  BonjourRecord rec = MakeBonjourRecord(self, host, std::move(ips));
  backend_->unpublish();
  Status st = backend_->publish(rec);
  if (!st) {
    signature_.clear();  // the next tick tries again
    // A missing daemon stays missing for hours on many machines: said once,
    // not on every retry, so the console banner stays on the screen.
    if (!failing_) {
      logLine("[bonjour] Chưa quảng bá được máy này trên mạng: " + st.error().text() +
              ". Sẽ tự thử lại và báo khi được.");
    }
    failing_ = true;
    return;
  }
  if (failing_) logLine("[bonjour] Đã quảng bá được máy này trên mạng.");
  failing_ = false;
}

}  // namespace wf
