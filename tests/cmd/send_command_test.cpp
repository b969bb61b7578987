// `wfcore send` and `wfcore devices` as a person runs them: the real binary
// against real cores, one on this test network or two on a bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>

#include "cmd/wfcore/cli_client.h"
#include "core/values.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef01234567";

// A core run by the binary in console mode, its state in a folder of its own.
// With windows switched off it logs the address of each send-to window it
// would open, "?stage=" and the stage id, on standard output.
struct Core {
  std::string state, save;
  std::map<std::string, std::string> env;
  std::unique_ptr<test::Child> child;

  Core(const test::TempDir& dir, const std::string& tag, int port, const std::string& config) {
    state = dir.sub(tag + "-state");
    save = dir.sub(tag + "-save");
    std::filesystem::create_directories(state);
    std::ofstream(state + "/config.json") << config;
    env = {{"WF_CONFIG_DIR", state},
           {"WF_SAVE_DIR", save},
           {"WF_PORT", std::to_string(port)},
           {"WF_NO_OPEN", "1"},
           {"WF_NO_WINDOW", "1"},
           {"WF_NO_NOTIFY", "1"},
           {"WF_NO_BONJOUR", "1"},
           {"AVAHI_COMPAT_NOWARN", "1"},
           // Cores of other tests share this network: announce where none listens.
           {"WF_DISCOVERY_PORT", std::to_string(port)}};
  }
  // Forks here, so the core lives in the calling thread's network namespace.
  bool start() {
    child = std::make_unique<test::Child>(std::vector<std::string>{}, env);
    cli::LocalCore local(std::stoi(env.at("WF_PORT")));
    return test::eventually([&] { return local.running(); }, 10s);
  }
  // Stops the core; its log.
  std::string stop() {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
    return child->out();
  }
  // Runs a command of the same binary against this core and waits for it.
  std::unique_ptr<test::Child> run(const std::vector<std::string>& args) const {
    auto c = std::make_unique<test::Child>(args, env, /*stdinPipe=*/false);
    c->wait(60000);
    return c;
  }
};

void writeBytes(const std::string& path, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << s;
}

// A guest of the core, made by its first request from the test network's
// non-loopback address.
bool joinAsGuest(int port, const std::string& id, const std::string& name) {
  std::string req = "GET /api/state?client=" + id + "&name=" + encodeURIComponent(name) +
                    " HTTP/1.1\r\nHost: " + std::string(test::kGuestTarget) + ":" + std::to_string(port) +
                    "\r\nX-WF-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
  return test::rawExchange(test::kGuestTarget, port, req, test::kGuestSource).status == 200;
}

class SendCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  test::TempDir dir;
  int port = test::freePort();
  Core core{dir, "a", port, std::string("{\"name\":\"Máy A\",\"token\":\"") + kToken + "\"}"};
};

TEST_F(SendCommand, NoCoreRunningExitsThreeWithOneClearLine) {
  writeBytes(dir.sub("a.bin"), 10, 1);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", dir.sub("a.bin")}, {"send", "--to", "x", dir.sub("a.bin")}, {"devices"}}) {
    auto c = core.run(args);
    EXPECT_EQ(c->wait(), 3) << args[0];
    EXPECT_EQ(c->err(), std::string(cli::kCoreNotRunning) + "\n");
    EXPECT_EQ(c->out(), "");
  }
}

TEST_F(SendCommand, UsageAndPathErrorsExitTwo) {
  ASSERT_TRUE(core.start());
  writeBytes(dir.sub("a.bin"), 10, 1);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send"}, "thiếu đường dẫn"},
      {{"send", "--bogus", dir.sub("a.bin")}, "Cách dùng: wfcore send"},
      {{"send", dir.sub("a.bin"), "--to"}, "--to cần"},
      {{"devices", "--bogus"}, "Cách dùng: wfcore devices"},
      {{"send", dir.sub("a.bin"), dir.sub("missing.bin")}, "không tìm thấy \"" + dir.sub("missing.bin")},
      // An empty folder holds nothing to send: the core says so.
      {{"send", dir.sub("a-save")}, "Không có tệp nào để gửi"},
  };
  for (const auto& c : cases) {
    auto r = core.run(c.args);
    EXPECT_EQ(r->wait(), 2) << c.args.back();
    EXPECT_NE(r->err().find(c.err), std::string::npos) << r->err();
  }
  auto help = core.run({"send", "--help"});
  EXPECT_EQ(help->wait(), 0);
  for (const char* flag : {"--to THIẾT_BỊ", "--json", "--help"})
    EXPECT_NE(help->out().find(flag), std::string::npos) << flag;
  // Nothing was staged by any of them: the core would have logged a window.
  std::string log = core.stop();
  EXPECT_EQ(log.find("?stage="), std::string::npos) << log;
}

TEST_F(SendCommand, WithoutDeviceStagesOnceForTheWindow) {
  ASSERT_TRUE(core.start());
  std::filesystem::create_directories(dir.sub("pick/sub"));
  writeBytes(dir.sub("pick/sub/x.bin"), 1000, 2);
  writeBytes(dir.sub("y.bin"), 500, 3);
  // Relative paths are the command's own working folder's, not the core's.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = core.run({"send", "--json", "pick", "y.bin"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r->wait(), 0) << r->err();
  auto v = parseJSON(r->out());
  ASSERT_TRUE(v && v->is_object()) << r->out();
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("count").as_double(), 2);
  EXPECT_EQ(o.at("totalSize").as_double(), 1500);
  std::string log = core.stop();
  std::string id(o.at("id").as_string());
  EXPECT_NE(log.find("?stage=" + id), std::string::npos) << log;
  EXPECT_EQ(log.find("?stage="), log.rfind("?stage="));  // one stage, one window
}

// A core with no screen to open a window on (a server): the command says so
// and lists the devices to pick with --to.
TEST_F(SendCommand, WithoutAWindowListsTheDevicesAndExitsTwo) {
  core.env.erase("WF_NO_WINDOW");
  core.env["DISPLAY"] = "";
  core.env["WAYLAND_DISPLAY"] = "";
  ASSERT_TRUE(core.start());
  ASSERT_TRUE(joinAsGuest(port, "guest-0001", "Điện thoại Đức"));
  writeBytes(dir.sub("a.bin"), 10, 1);
  auto r = core.run({"send", dir.sub("a.bin")});
  EXPECT_EQ(r->wait(), 2);
  EXPECT_EQ(r->err().rfind("Không mở được cửa sổ Gửi tới trên máy này: hãy chọn thiết bị bằng --to.", 0), 0u)
      << r->err();
  EXPECT_NE(r->err().find("Điện thoại Đức (thiết bị, Trình duyệt) · guest-0001"), std::string::npos)
      << r->err();
  EXPECT_EQ(r->out(), "");
  std::string log = core.stop();
  EXPECT_EQ(log.find("không mở được"), std::string::npos) << log;
}

TEST_F(SendCommand, DevicesAndGuestsMatchedByNameWithoutAccents) {
  ASSERT_TRUE(core.start());
  ASSERT_TRUE(joinAsGuest(port, "guest-0001", "Điện thoại Đức"));
  ASSERT_TRUE(joinAsGuest(port, "guest-0002", "iPad của Hà"));
  ASSERT_TRUE(joinAsGuest(port, "guest-0003", "IPAD CUA HA"));

  auto table = core.run({"devices"});
  EXPECT_EQ(table->wait(), 0);
  std::string t = table->out();
  for (const char* s : {"TÊN", "Điện thoại Đức", "thiết bị", "ngoại tuyến", "10.213.0.2", "guest-0001"})
    EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
  auto asJson = core.run({"devices", "--json"});
  EXPECT_EQ(asJson->wait(), 0);
  auto list = parseJSON(asJson->out());
  ASSERT_TRUE(list && list->is_array()) << asJson->out();
  EXPECT_EQ(list->as_array().size(), 3u);

  writeBytes(dir.sub("a.bin"), 100, 4);
  // Two guests fold to the same name: both listed, nothing staged.
  auto several = core.run({"send", "--to", "ipad cua ha", dir.sub("a.bin")});
  EXPECT_EQ(several->wait(), 2);
  EXPECT_NE(several->err().find("guest-0002"), std::string::npos) << several->err();
  EXPECT_NE(several->err().find("guest-0003"), std::string::npos);
  auto none = core.run({"send", "--to", "Máy Z", dir.sub("a.bin")});
  EXPECT_EQ(none->wait(), 2);
  EXPECT_NE(none->err().find("Điện thoại Đức"), std::string::npos) << none->err();
  // The exact id picks one of the look-alikes.
  auto byId = core.run({"send", "--to", "guest-0003", "--json", dir.sub("a.bin")});
  EXPECT_EQ(byId->wait(), 0) << byId->err();

  auto sent = core.run({"send", "--to", "dien thoai duc", dir.sub("a.bin")});
  EXPECT_EQ(sent->wait(), 0) << sent->err();
  EXPECT_NE(sent->out().find("Điện thoại Đức sẽ nhận khi mở Wayfern ✓"), std::string::npos) << sent->out();
  EXPECT_NE(sent->out().find("1/1 tệp"), std::string::npos);
  EXPECT_NE(sent->out().find("100%"), std::string::npos);

  // --json: one object per report, nothing else on standard output.
  auto lines = byId->out();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), '\n');
  auto ev = parseJSON(lines.substr(0, lines.size() - 1));
  ASSERT_TRUE(ev && ev->is_object()) << lines;
  EXPECT_EQ(ev->as_object().at("finished").as_bool(), true);
  EXPECT_EQ(ev->as_object().at("device").as_object().at("id").as_string(), "guest-0003");
}

// Two cores on a bridge, each in a namespace of its own; the peer accepts
// on its own.
TEST(SendCommandTwoCores, FilesArriveWholeWithProgressToTheEnd) {
  test::Lan lan(2);
  if (!lan.ok()) GTEST_SKIP() << "cannot make network namespaces here (needs root in the test namespace)";
  test::TempDir dir;
  const int port = 47777;
  Core a(dir, "a", port, "{\"name\":\"Máy A\"}");
  Core b(dir, "b", port, "{\"name\":\"Máy Bình\",\"autoAccept\":true}");
  bool up = false;
  lan.node(0).run([&] { up = a.start(); });
  ASSERT_TRUE(up);
  lan.node(1).run([&] { up = b.start(); });
  ASSERT_TRUE(up);
  cli::LocalCore local(port);
  ASSERT_TRUE(test::eventually(
      [&] {
        bool seen = false;
        lan.node(0).run([&] {
          auto d = cli::deviceList(local);
          seen = d && d->size() == 1;
        });
        return seen;
      },
      15s));

  writeBytes(dir.sub("a.bin"), size_t{300} * 1000, 5);
  writeBytes(dir.sub("b.bin"), size_t{3} * 1000 * 1000, 6);
  std::unique_ptr<test::Child> send;
  lan.node(0).run([&] { send = a.run({"send", "--to", "may binh", dir.sub("a.bin"), dir.sub("b.bin")}); });
  EXPECT_EQ(send->wait(), 0) << send->err();
  std::string out = send->out();
  EXPECT_NE(out.find("2/2 tệp · 3,3 MB / 3,3 MB · 100%"), std::string::npos) << out;
  EXPECT_NE(out.find("Máy Bình đã nhận đủ 2 tệp ✓"), std::string::npos) << out;
  for (const char* name : {"a.bin", "b.bin"})  // byte for byte, without printing the bytes
    EXPECT_TRUE(test::slurp(b.save + "/" + name) == test::slurp(dir.sub(name))) << name;

  // A peer that vanished without a word is still listed; the send fails and
  // says why.
  b.child->signal(SIGKILL);
  b.child->wait();
  lan.node(0).run([&] { send = a.run({"send", "--to", "Máy Bình", dir.sub("a.bin")}); });
  EXPECT_EQ(send->wait(), 1);
  EXPECT_NE(send->err().find("Chưa gửi được: Không kết nối được tới Máy Bình"), std::string::npos)
      << send->err();
}

}  // namespace
}  // namespace wf
