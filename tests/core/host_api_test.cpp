// The host's own endpoints: state snapshot, settings, folder and window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/desktop/desktop.h"
#include "core/hub/server.h"
#include "core/json.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::obj;

using test::slurp;

// Each test sends requests to the host's HTTP endpoints on a running test server and compares
// status and JSON text exactly. What a request changed is then looked up a second way: in
// config.json, in the server object, in a later state snapshot, or in the calls the test desktop
// recorded. The server is a fixture member, so every TEST_F gets its own and changes don't carry
// over between tests. The last test uses no fixture, because it has to put files in place before
// its server starts.
class HostApi : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running; srv is a member and has already been
  // constructed by then.
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  test::SimpleResponse settings(const std::string& body) { return srv.host("POST", "/api/settings", body); }
  // Reads the file again on each call, so a test sees what the latest request saved.
  std::string configFile() { return slurp(srv.stateDir() + "/config.json"); }

  test::TestServer srv;
};

TEST_F(HostApi, StateSnapshotHasEveryKeySortedAndEmptyListsAsArrays) {
  auto r = srv.host("GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  auto o = obj(r.body);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison fails on a missing key, an extra one
  // or one out of place.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"addresses", "devices", "offers", "pairs", "received", "role",
                                            "self", "sent", "settings", "theme", "token"}));
  // Searches the raw text, so null or a missing key can't pass for an empty list. "addresses" is
  // left out and is only required to be an array.
  for (const char* k : {"devices", "offers", "pairs", "received", "sent"})
    EXPECT_NE(r.body.find("\"" + std::string(k) + "\":[]"), std::string::npos) << k;
  EXPECT_TRUE(o["addresses"].is_array());
  EXPECT_EQ(marshal(o["role"]), "\"host\"");
  EXPECT_EQ(marshal(o["token"]), "\"" + srv.token() + "\"");
  EXPECT_EQ(marshal(o["theme"]), "{\"wallpaper\":0}");
  // The "os" value is copied from the answer itself: this checks that it is a string and where it
  // stands, not which system it names.
  EXPECT_EQ(marshal(o["self"]),
            "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"Studio\",\"os\":\"" +
                std::string(o["self"].as_object()["os"].as_string()) +
                "\",\"port\":" + std::to_string(srv.port()) + "}");
  EXPECT_EQ(marshal(o["settings"]),
            "{\"acceptFrom\":\"ask\",\"autoAccept\":false,\"name\":\"Studio\",\"saveDir\":\"" +
                srv.saveDir() + "\"}");
}

// The rows share one server and build on each other: a row that changes nothing expects the values
// the row before it left, so reordering them breaks the expectations.
TEST_F(HostApi, SettingsChangeWhatIsValidAndAnswerTheWholeSet) {
  const std::string dir = srv.saveDir();
  // The name has 18 code points before the 32 letters z. The expected result drops 10, leaving 40;
  // cutting 10 bytes is right only because the tail is ASCII.
  const std::string fifty = "Máy tính của Bình " + std::string(32, 'z');  // 50 code points
  // A body and the settings expected after it. Rows that leave out acceptFrom expect "ask". The
  // two settings move together: autoAccept true gives "anyone" and false gives "ask", while
  // acceptFrom "trusted" leaves autoAccept false.
  struct Case {
    std::string body;
    std::string name;
    bool autoAccept;
    std::string acceptFrom = "ask";
  } cases[] = {
      {R"({"autoAccept":true})", "Studio", true, "anyone"},
      {R"({"name":")" + fifty + R"("})", fifty.substr(0, fifty.size() - 10), true, "anyone"},
      {R"({"name":"   ","autoAccept":"yes"})", fifty.substr(0, fifty.size() - 10), true,
       "anyone"},  // both ignored
      {R"({"name":"  Góc làm việc  ","autoAccept":false})", "Góc làm việc", false},
      {R"({"name":7,"autoAccept":1,"saveDir":"   "})", "Góc làm việc", false},
      {"", "Góc làm việc", false},       // no body: nothing changes, still saved and answered
      {"[1,2]", "Góc làm việc", false},  // not an object: the same
      // The three choices; the older switch says whether it is "anyone".
      {R"({"acceptFrom":"trusted"})", "Góc làm việc", false, "trusted"},
      {R"({"acceptFrom":"everyone"})", "Góc làm việc", false, "trusted"},  // not a choice: ignored
      {R"({"acceptFrom":"anyone"})", "Góc làm việc", true, "anyone"},
      {R"({"acceptFrom":"ask"})", "Góc làm việc", false},
  };
  for (const auto& c : cases) {
    auto r = settings(c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    // The expected set goes through marshal too, so names with accents are written the same way on
    // both sides of the text comparison.
    json::object s;
    s["acceptFrom"] = c.acceptFrom;
    s["autoAccept"] = c.autoAccept;
    s["name"] = c.name;
    s["saveDir"] = dir;
    EXPECT_EQ(r.body, "{\"ok\":true,\"settings\":" + marshal(s) + "}") << c.body;
    // Checked after every row, ignored input included, so the answer and the saved file can't
    // drift apart.
    auto cfg = obj(configFile());
    EXPECT_EQ(marshal(cfg["name"]), marshal(json::value(c.name))) << c.body;
    EXPECT_EQ(cfg["autoAccept"].as_bool(), c.autoAccept) << c.body;
    EXPECT_EQ(marshal(cfg["acceptFrom"]), marshal(json::value(c.acceptFrom))) << c.body;
  }
}

TEST_F(HostApi, SaveDirIsMadeAbsoluteCreatedAndChecked) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  test::TempDir tmp;
  // The server runs in this process, so a path relative to this working directory means the same
  // folder to it. The test never creates "x", so "x/.." has to be resolved in the text; looking it
  // up on disk would fail.
  std::string rel = std::filesystem::relative(tmp.path(), cwd).string();

  // Relative, with "." and ".." elements and missing parents.
  auto r = settings(R"({"saveDir":")" + rel + R"(/./x/../new/deeper/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected path is absolute and has lost the trailing slash as well as the "." and ".."
  // parts.
  std::string want = tmp.path() + "/new/deeper";
  EXPECT_NE(r.body.find("\"saveDir\":\"" + want + "\""), std::string::npos) << r.body;
  EXPECT_TRUE(std::filesystem::is_directory(want));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 077 the folder is expected to be 0700, with 022 it is 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(want).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755 & ~mask));
  // The running server uses the new folder at once, without a restart.
  EXPECT_EQ(srv.server().saveDir(), want);
  // The check leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(want), {}), 0);

  // A folder that cannot be created (its parent is a file): 400, and the
  // name of the same body is not taken either.
  std::ofstream(tmp.sub("plain")) << "x";
  // The name and the switch in this body are valid on their own, so only the bad folder can cause
  // the refusal.
  r = settings(R"({"name":"Khác","autoAccept":true,"saveDir":")" + tmp.sub("plain") + R"(/sub"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Không ghi được vào thư mục: " + tmp.sub("plain") + "/sub\"}");
  // Reads the settings back: one bad value rejects the whole body, and saveDir is still the folder
  // set by the first request.
  auto state = obj(srv.host("GET", "/api/state").body);
  EXPECT_EQ(marshal(state["settings"]),
            "{\"acceptFrom\":\"ask\",\"autoAccept\":false,\"name\":\"Studio\",\"saveDir\":\"" + want + "\"}");
}

TEST_F(HostApi, SaveDirThatCannotBeWrittenIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir tmp;
  std::filesystem::create_directories(tmp.sub("ro"));
  // The folder exists and can be listed but not written, so the refusal has to come from the write
  // check and not from creating it.
  std::filesystem::permissions(tmp.sub("ro"), std::filesystem::perms(0555));
  auto r = settings(R"({"saveDir":")" + tmp.sub("ro") + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Không ghi được vào thư mục: " + tmp.sub("ro") + "\"}");
}

TEST_F(HostApi, FolderAndWindowRequestsReachTheDesktop) {
  // The body plays no part here: empty, an unknown key and text that isn't JSON all get the same
  // answer.
  for (std::string body : {"", "{\"x\":1}", "not json at all"}) {
    auto r = srv.host("POST", "/api/app/show", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"ok\":true}");
  }
  auto r = srv.host("POST", "/api/open-folder", "garbage");
  EXPECT_EQ(r.body, "{\"ok\":true}");
  // One entry per request, in the order sent. The folder request passes on the current save
  // folder.
  EXPECT_EQ(srv.desktop().calls(),
            (std::vector<std::string>{"show", "show", "show", "folder|" + srv.saveDir()}));
}

TEST_F(HostApi, UnknownPathsAndMethodsAnswer404) {
  // The first three are known paths with the wrong method. They get the same 404 as the unknown
  // path, not a 405.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/settings"},
                                                                      {"POST", "/api/state"},
                                                                      {"GET", "/api/app/show"},
                                                                      {"GET", "/api/nothing"}}) {
    auto r = srv.host(m, p);
    EXPECT_EQ(r.status, 404) << m << " " << p;
    EXPECT_EQ(r.body, "{\"error\":\"Không tìm thấy\"}") << m << " " << p;
  }
}

// The shell desktop as the entry point installs it: window and notification
// requests become "shell" events on host streams, and only there.
TEST_F(HostApi, ShellDesktopTurnsRequestsIntoShellEvents) {
  Server& s = srv.server();
  // The callback keeps a reference to the server that takes over the desktop. This has to come
  // before the requests below, or they would reach the recording desktop.
  s.setDesktop(std::make_unique<ShellDesktop>([&s](const json::value& p) { s.toHosts("shell", p); }));
  test::SseClient host("127.0.0.1", srv.port(), "/api/events", "", "X-WF-Client: t\r\n");
  ASSERT_EQ(host.next(), "retry: 2000");
  // The guest connects from its own address with the token, after the host stream is open.
  test::SseClient guest(test::kGuestTarget, srv.port(), "/api/events?k=" + srv.token() + "&client=guest-0001",
                        test::kGuestSource);
  ASSERT_EQ(guest.status(), 200);
  // The opening events of both streams are read off first; any left over would be taken for the
  // answer to a request below.
  ASSERT_EQ(guest.next(), "retry: 2000");
  ASSERT_EQ(guest.next().value_or("").substr(0, 13), "event: outbox");
  ASSERT_EQ(guest.next().value_or("").substr(0, 12), "event: theme");
  ASSERT_EQ(host.next().value_or("").substr(0, 14), "event: devices");

  EXPECT_EQ(srv.host("POST", "/api/app/show", "{}").status, 200);
  EXPECT_EQ(host.next(), "event: shell\ndata: {\"type\":\"show\"}");
  // Quotes and the backslash have to arrive escaped, while "<" and the accented letters stay as
  // they are.
  s.desktop().Notify("Đã nhận \"a\\b\"", "<3 tệp>");
  EXPECT_EQ(
      host.next(),
      "event: shell\ndata: {\"body\":\"<3 tệp>\",\"title\":\"Đã nhận \\\"a\\\\b\\\"\",\"type\":\"notify\"}");
  // No further event within the wait means each request made exactly one, and the guest's stream
  // got none of them.
  EXPECT_EQ(host.next(300), std::nullopt);
  EXPECT_EQ(guest.next(300), std::nullopt);
}

}  // namespace
}  // namespace wf

namespace wf {
namespace {

// A start after a power cut that came between a placement and its history
// entry: the file is listed, once; what the cut left of an atomic write is
// gone.
TEST(HostApiStart, FinishesWhatACutInterrupted) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  const std::string id = "00112233445566778899aabb";
  std::string saved;
  // The callback fills the folders before the server starts, so the start finds them as a cut
  // would leave them. It also hands the photo's path out through saved.
  test::TestServer srv({}, [&](Config& c) {
    saved = c.SaveDir + "/photo.jpg";
    // Seven bytes, matching size, durable and saved in the entry below.
    std::ofstream(saved, std::ios::binary) << "picture";
    std::ofstream(c.dir + "/.config.json.tmp-0a0b0c0d0e0f") << "{}";
    json::object placed;
    placed["path"] = saved;
    placed["name"] = "photo.jpg";
    placed["saved"] = 7;
    // Not the digest of the bytes above, so the file has to be listed without the two matching.
    placed["sha256"] = std::string(64, 'a');
    json::object e;
    e["id"] = id;
    e["owner"] = "guest:g1";
    e["key"] = "k";
    e["dir"] = c.SaveDir;
    e["name"] = "photo.jpg";
    e["size"] = 7;
    e["lastModified"] = 0;
    e["from"] = "Phone";
    e["touched"] = systemClock().wallMs();
    e["durable"] = 7;
    // "placed" with "listed" false is the state between the two steps: the file has its final
    // name, but the history doesn't have it yet.
    e["placed"] = placed;
    e["listed"] = false;
    json::array snap;
    // The snapshot is one JSON array with the boot record first and the upload entries after it.
    snap.emplace_back(json::object{{"boot", "before the cut"}});
    snap.emplace_back(e);
    std::ofstream(c.dir + "/uploads.json") << marshal(snap) << "\n";
  });
  auto o = obj(srv.host("GET", "/api/state").body);
  const json::array& received = o["received"].as_array();
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].as_object().at("path").as_string(), saved);
  EXPECT_FALSE(std::filesystem::exists(srv.stateDir() + "/.config.json.tmp-0a0b0c0d0e0f"));
}

}  // namespace
}  // namespace wf
