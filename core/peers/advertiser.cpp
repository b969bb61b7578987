#include "core/peers/advertiser.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/json.h"
#include "core/log.h"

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

namespace {

void registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*,
                void*) {}

class DnsSdBackend : public BonjourBackend {
 public:
  ~DnsSdBackend() override { unpublish(); }

  Status publish(const BonjourRecord& rec) override {
    if (rec.port < 1 || rec.port > 65535)
      return internalError("dns_sd: invalid port " + std::to_string(rec.port));
    std::string txt = EncodeTxt(rec.txt);
    DNSServiceRef ref = nullptr;
    // Every interface, and the host name and addresses the daemon knows for
    // this machine.
    DNSServiceErrorType err =
        DNSServiceRegister(&ref, 0, kDNSServiceInterfaceIndexAny, rec.instance.c_str(), kServiceType,
                           kServiceDomain, nullptr, htons(static_cast<uint16_t>(rec.port)),
                           static_cast<uint16_t>(txt.size()), txt.data(), registered, nullptr);
    if (err != kDNSServiceErr_NoError)
      return internalError("dns_sd: register failed (" + std::to_string(err) + ")");
    ref_ = ref;
    return {};
  }

  void unpublish() override {
    if (ref_) DNSServiceRefDeallocate(ref_);
    ref_ = nullptr;
  }

 private:
  DNSServiceRef ref_ = nullptr;
};

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// The entry point sets AVAHI_COMPAT_NOWARN before any thread starts.
std::unique_ptr<BonjourBackend> NewDnsSdBackend() { return std::make_unique<DnsSdBackend>(); }

Advertiser::Advertiser(std::function<Self()> self, AdvertiserOptions opt)
    : self_(std::move(self)), opt_(std::move(opt)) {}

Advertiser::~Advertiser() {
  task_.request_stop();
  cv_.notify_all();
  task_ = {};
}

void Advertiser::start() {
  const char* off = std::getenv("WF_NO_BONJOUR");
  if (off && *off) return;
  backend_ = opt_.backend ? opt_.backend() : NewDnsSdBackend();
  if (!backend_) return;
  task_ = std::jthread([this](std::stop_token st) { run(st); });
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
  task_.request_stop();
  cv_.notify_all();
}

void Advertiser::run(std::stop_token st) {
  auto next = std::chrono::steady_clock::now() + opt_.recheckInterval;
  for (;;) {
    publish();
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_until(lock, st, next, [this] { return pending_; })) break;
      if (st.stop_requested()) {
        lock.unlock();
        backend_->unpublish();
        return;
      }
      if (std::chrono::steady_clock::now() >= next) break;
    }
    if (st.stop_requested()) {
      lock.unlock();
      backend_->unpublish();
      return;
    }
    pending_ = false;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += opt_.recheckInterval;
  }
}

void Advertiser::publish() {
  Self self = self_();
  std::vector<std::string> ips = AdvertisedIPs(opt_.addresses());
  std::string sig = BonjourSignature(self, ips);
  if (sig == signature_) return;
  signature_ = sig;
  std::string host = opt_.hostName ? opt_.hostName() : systemHostName();
  BonjourRecord rec = MakeBonjourRecord(self, host, std::move(ips));
  backend_->unpublish();
  if (auto st = backend_->publish(rec); !st) {
    logLine("[bonjour] " + st.error().text());
    signature_.clear();  // the next tick tries again
  }
}

}  // namespace wf
