// The service advertiser against a recording backend; the dns_sd backend
// only where no daemon runs (the test namespace), where it must fail at once.
#include "core/peers/advertiser.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/eventually.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::eventually;

LanAddress addr(std::string ip, bool isVirtual = false) {
  return LanAddress{"en0", std::move(ip), "", isVirtual};
}

TEST(BonjourRecord, FieldsAndTxtInOrder) {
  Self self{"0123abcd-2222-4333-8444-555555555555", "Studio", "mac", 47777};
  auto ips = AdvertisedIPs({addr("192.168.1.20"), addr("172.17.0.1", true), addr("10.0.0.2"),
                            addr("10.0.0.3"), addr("10.0.0.4"), addr("10.0.0.5")});
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.20", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  BonjourRecord r = MakeBonjourRecord(self, "studio.local", ips);
  EXPECT_EQ(r.instance, "Wayfern-0123abcd");
  EXPECT_EQ(r.host, "studio");
  EXPECT_EQ(r.port, 47777);
  EXPECT_EQ(EncodeTxt(r.txt), std::string("'id=0123abcd-2222-4333-8444-555555555555") + "\x0bname=Studio" +
                                  "\x06os=mac" + "\x03v=1" + "\x0aport=47777" +
                                  "\x2bips=192.168.1.20,10.0.0.2,10.0.0.3,10.0.0.4");
  EXPECT_EQ(BonjourSignature(self, {"192.168.1.20"}), R"(["Studio",47777,["192.168.1.20"]])");

  BonjourRecord bare = MakeBonjourRecord(Self{"abc", "X", "mac", 1}, "box", {});
  EXPECT_EQ(bare.instance, "Wayfern-abc");
  EXPECT_EQ(bare.txt.back(), (std::pair<std::string, std::string>{"ips", ""}));

  struct Case {
    const char* in;
    const char* want;
  } hosts[] = {
      {"mac.local", "mac"}, {".local", ".local"}, {"mac.locals", "mac.locals"}, {"mac.LOCAL", "mac.LOCAL"}};
  for (const auto& c : hosts) EXPECT_EQ(TrimLocalSuffix(c.in), c.want) << c.in;

  std::string longName(300, 'n');
  std::string txt = EncodeTxt({{"name", longName}});
  EXPECT_EQ(txt.size(), 256u);
  EXPECT_EQ(static_cast<unsigned char>(txt[0]), 255);
}

struct Recorder : BonjourBackend {
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    std::atomic<int> failures{0};
    void add(std::string s) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  explicit Recorder(std::shared_ptr<Log> log) : log(std::move(log)) {}
  Status publish(const BonjourRecord& r) override {
    if (log->failures > 0) {
      --log->failures;
      log->add("fail");
      return internalError("refused");
    }
    log->add("publish " + r.instance + " " + r.txt[1].second);
    return {};
  }
  void unpublish() override { log->add("unpublish"); }
  std::shared_ptr<Log> log;
};

struct Fixture {
  std::mutex mu;
  Self self{"0123abcd-xx", "Studio", "mac", 47777};
  std::shared_ptr<Recorder::Log> log = std::make_shared<Recorder::Log>();
  std::unique_ptr<Advertiser> adv;
  explicit Fixture(std::chrono::milliseconds recheck = 60s) {
    AdvertiserOptions o;
    o.recheckInterval = recheck;
    o.backend = [log = log] { return std::make_unique<Recorder>(log); };
    o.addresses = [] { return std::vector<LanAddress>{}; };
    o.hostName = [] { return "box"; };
    adv = std::make_unique<Advertiser>(
        [this] {
          std::lock_guard lock(mu);
          return self;
        },
        o);
  }
  void rename(std::string n) {
    std::lock_guard lock(mu);
    self.Name = std::move(n);
  }
};

TEST(Advertiser, PublishesRepublishesOnChangeAndWithdraws) {
  Fixture f;
  f.adv->start();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 2; }));
  f.adv->refresh();  // nothing changed: no new registration
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.log->get().size(), 2u);
  f.rename("Bàn mới");
  f.adv->refresh();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 4; }));
  f.adv->shutdown();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 5; }));
  EXPECT_EQ(f.log->get(),
            (std::vector<std::string>{"unpublish", "publish Wayfern-0123abcd Studio", "unpublish",
                                      "publish Wayfern-0123abcd Bàn mới", "unpublish"}));
}

TEST(Advertiser, FailedPublishIsLoggedAndRetriedOnTheNextTick) {
  Fixture f(100ms);
  f.log->failures = 1;
  f.adv->start();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() >= 4; }));
  auto calls = f.log->get();
  EXPECT_EQ(calls[1], "fail");
  EXPECT_EQ(calls[3], "publish Wayfern-0123abcd Studio");
  std::this_thread::sleep_for(300ms);  // published now: ticks find it unchanged
  EXPECT_EQ(f.log->get().size(), 4u);
}

TEST(Advertiser, SwitchedOffByEnvironment) {
  test::ScopedEnv off("WF_NO_BONJOUR", "1");
  Fixture f;
  f.adv->start();
  EXPECT_FALSE(f.adv->started());
  f.adv->refresh();
  f.adv->shutdown();
  EXPECT_TRUE(f.log->get().empty());
}

TEST(Advertiser, DnsSdWithoutDaemonFailsAtOnce) {
  if (::access("/run/dbus/system_bus_socket", F_OK) == 0 || ::access("/run/avahi-daemon/socket", F_OK) == 0)
    GTEST_SKIP() << "a daemon is reachable; this test must not publish";
  auto b = NewDnsSdBackend();
  BonjourRecord r = MakeBonjourRecord(Self{"abc", "X", "mac", 47777}, "box", {});
  auto start = std::chrono::steady_clock::now();
  Status st = b->publish(r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("-65537"), std::string::npos) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  b->unpublish();
}

}  // namespace
}  // namespace wf
