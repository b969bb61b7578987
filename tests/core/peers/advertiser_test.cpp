// The service advertiser against a recording backend; the dns_sd backend
// where no daemon runs (the test namespace), where it must fail at once, and
// against private D-Bus and Avahi daemons in lab namespaces, browsed from a
// second lab over a veth wire.
#include "core/peers/advertiser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/mdns_lab.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::eventually;

LanAddress addr(std::string ip, bool isVirtual = false) {
  return LanAddress{"en0", std::move(ip), "", isVirtual, ""};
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
    std::atomic<bool> lost{false};  // the daemon dropped the registration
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
    log->lost = false;
    return {};
  }
  void unpublish() override { log->add("unpublish"); }
  bool lost() const override { return log->lost; }
  std::shared_ptr<Log> log;
};

struct Fixture {
  std::mutex mu;
  Self self{"0123abcd-xx", "Studio", "mac", 47777};
  std::shared_ptr<Recorder::Log> log = std::make_shared<Recorder::Log>();
  test::FakeClock clock;
  TimerService timers{clock};
  std::chrono::milliseconds recheck;
  std::unique_ptr<Advertiser> adv;
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);  // begun by the task
  explicit Fixture(std::chrono::milliseconds every = 60s) : recheck(every) {
    AdvertiserOptions o;
    o.recheckInterval = recheck;
    o.backend = [log = log] { return std::make_unique<Recorder>(log); };
    o.addresses = [checks = checks] {
      ++*checks;
      return std::vector<LanAddress>{};
    };
    o.hostName = [] { return "box"; };
    adv = std::make_unique<Advertiser>(
        timers,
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
  // Moves the clock by one recheck, waiting for the check it asks for to
  // begin.
  bool tick() {
    int from = *checks;
    clock.advance(recheck);
    return eventually([&] { return *checks > from; });
  }
  // n more checks by the clock, all finished: one is over once the next has
  // begun.
  bool checked(int n) {
    for (int i = 0; i <= n; ++i)
      if (!tick()) return false;
    return true;
  }
};

TEST(Advertiser, PublishesRepublishesOnChangeAndWithdraws) {
  Fixture f;
  f.adv->start();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 2; }));
  // Nothing changed: no new registration. The second refresh begins a check
  // only once the first one's check is over.
  int from = *f.checks;
  f.adv->refresh();
  ASSERT_TRUE(eventually([&] { return *f.checks > from; }));
  f.adv->refresh();
  ASSERT_TRUE(eventually([&] { return *f.checks > from + 1; }));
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

// Reads back what the log got while it was pointed at a file.
class LogFile {
 public:
  LogFile() {
    char path[] = "/tmp/wf_log_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) {
      ::unlink(path);
      // Appending: another thread may log while the test reads.
      f_ = ::fdopen(fd, "a+");
    }
    setLogStream(f_);
  }
  ~LogFile() {
    setLogStream(nullptr);
    if (f_) std::fclose(f_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::string text() {
    std::rewind(f_);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f_)) out.append(buf, n);
    return out;
  }
  size_t count(std::string_view what) {
    std::string t = text();
    size_t n = 0;
    for (size_t at = 0; (at = t.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

 private:
  FILE* f_ = nullptr;
};

TEST(Advertiser, FailuresAreLoggedOnceAndRecoveryOnceAndRetriedOnEveryTick) {
  LogFile log;
  Fixture f(100ms);
  f.log->failures = 3;
  f.adv->start();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 2; }));
  for (size_t n = 4; n <= 8; n += 2) {
    ASSERT_TRUE(f.tick());
    ASSERT_TRUE(eventually([&] { return f.log->get().size() >= n; }));
  }
  auto calls = f.log->get();
  EXPECT_EQ(calls[1], "fail");
  EXPECT_EQ(calls[5], "fail");
  EXPECT_EQ(calls[7], "publish Wayfern-0123abcd Studio");
  ASSERT_TRUE(f.checked(2));  // published now: ticks find it unchanged
  EXPECT_EQ(f.log->get().size(), 8u);
  EXPECT_EQ(log.count("[bonjour]"), 2u) << log.text();
  EXPECT_EQ(log.count("[bonjour] Chưa quảng bá được máy này trên mạng: refused."), 1u) << log.text();
  EXPECT_EQ(log.count("[bonjour] Đã quảng bá được máy này trên mạng."), 1u) << log.text();
  // A later failure is news again.
  f.log->failures = 2;
  f.log->lost = true;
  ASSERT_TRUE(f.checked(4));
  EXPECT_EQ(log.count("[bonjour]"), 4u) << log.text();
}

TEST(Advertiser, RegistrationLostIsMadeAgainOnTheNextTick) {
  Fixture f(100ms);
  f.adv->start();
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 2; }));
  f.log->lost = true;  // as when the daemon restarts
  ASSERT_TRUE(f.tick());
  ASSERT_TRUE(eventually([&] { return f.log->get().size() == 4; }));
  ASSERT_TRUE(f.checked(2));  // live again: ticks find it unchanged
  EXPECT_EQ(f.log->get(), (std::vector<std::string>{"unpublish", "publish Wayfern-0123abcd Studio",
                                                    "unpublish", "publish Wayfern-0123abcd Studio"}));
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
  EXPECT_NE(st.error().text().find("không có trình nền mDNS nào đang chạy"), std::string::npos)
      << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  b->unpublish();
}

// Two computers on one wire: the core's lab, whose Avahi daemon the test
// starts and stops, and a browsing lab that sees only what crosses the wire.
class MdnsPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::MdnsLab::missing(); !why.empty())
      GTEST_SKIP() << "no private Avahi lab: " << why;
    ASSERT_TRUE(core.ok() && browser.ok());
    ASSERT_TRUE(core.link(browser));
    ASSERT_TRUE(browser.startAvahi());
    bus = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", core.busAddress());
    log = std::make_unique<LogFile>();
  }
  void TearDown() override {
    adv.reset();
    log.reset();
  }
  void startAdvertiser() {
    AdvertiserOptions o;
    o.recheckInterval = kTick;
    o.addresses = [] { return std::vector<LanAddress>{{"wfm0", "10.216.0.1", "255.255.255.0", false, ""}}; };
    adv = std::make_unique<Advertiser>(
        timers,
        [this] {
          std::lock_guard lock(mu);
          return self;
        },
        o);
    adv->start();
  }
  bool listed(std::vector<std::string> texts, std::chrono::milliseconds within) {
    texts.insert(texts.begin(), "Wayfern-0123abcd");
    return browser.waitListed(kServiceType, texts, within);
  }
  std::string logged() { return log->text(); }

  static constexpr auto kTick = 2s;
  test::MdnsLab core{"wf-core-lab"}, browser{"wf-browser-lab"};
  std::unique_ptr<test::ScopedEnv> bus;
  std::unique_ptr<LogFile> log;
  std::mutex mu;
  Self self{"0123abcd-2222-4333-8444-555555555555", "Studio", "mac", 47777};
  // The daemons keep their own time: a tick of the real clock retries until
  // one answers, as it would at a login.
  TimerService timers;
  std::unique_ptr<Advertiser> adv;
};

TEST_F(MdnsPublish, DaemonJustStartedThenRenameThenWithdrawn) {
  ASSERT_TRUE(core.startAvahi());
  // As at login, the real daemon is still probing: its own time, no clock's.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  startAdvertiser();
  ASSERT_TRUE(listed({"\"id=0123abcd-2222-4333-8444-555555555555\"", "\"name=Studio\"", "\"os=mac\"",
                      "\"v=1\"", "\"port=47777\"", "\"ips=10.216.0.1\"", ";47777;"},
                     5s))
      << logged();
  std::cout << "listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";

  {
    std::lock_guard lock(mu);
    self.Name = "Bàn mới";
  }
  adv->refresh();
  // avahi-browse -p writes each byte outside printable ASCII as \DDD.
  EXPECT_TRUE(listed({"\"name=B\\195\\160n m\\225\\187\\155i\""}, 5s)) << logged();

  adv->shutdown();
  EXPECT_TRUE(browser.waitGone(kServiceType, "Wayfern-0123abcd", 5s));
  // A daemon 0.1 s old may not be on its bus yet: the first try can find no
  // daemon, and the next tick publishes and says so. No other line.
  const std::string noDaemon =
      "[bonjour] Chưa quảng bá được máy này trên mạng: dns_sd: không có trình nền mDNS";
  const std::string published = "[bonjour] Đã quảng bá được máy này trên mạng.";
  std::string text = logged();
  for (size_t at = 0; (at = text.find("[bonjour]", at)) != std::string::npos; ++at) {
    EXPECT_TRUE(text.compare(at, noDaemon.size(), noDaemon) == 0 ||
                text.compare(at, published.size(), published) == 0)
        << text;
  }
}

TEST_F(MdnsPublish, DaemonStartedLaterAndRestarted) {
  startAdvertiser();
  ASSERT_TRUE(eventually([&] { return logged().find("[bonjour]") != std::string::npos; }));
  EXPECT_NE(logged().find("[bonjour] Chưa quảng bá được máy này trên mạng: dns_sd: không có trình nền mDNS"),
            std::string::npos)
      << logged();

  ASSERT_TRUE(core.startAvahi());
  // The next tick publishes; the daemon's first answer takes its probing.
  EXPECT_TRUE(listed({"\"name=Studio\""}, kTick + 5s));
  // Missing, then there: one line each, whatever the number of retries.
  EXPECT_TRUE(eventually([&] { return logged().find("[bonjour] Đã quảng bá") != std::string::npos; }))
      << logged();
  std::string text = logged();
  EXPECT_EQ(text.find("[bonjour] Chưa quảng bá"), text.rfind("[bonjour] Chưa quảng bá")) << text;

  core.stopAvahi();  // says goodbye on the wire
  ASSERT_TRUE(browser.waitGone(kServiceType, "Wayfern-0123abcd", 5s));
  ASSERT_TRUE(core.startAvahi());
  EXPECT_TRUE(listed({"\"name=Studio\""}, kTick + 5s));
}

}  // namespace
}  // namespace wf
