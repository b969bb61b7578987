// Staged files: what gets collected behind the given paths, the stage
// endpoints and their answers, sending a stage to a guest's outbox and to
// another core, and the sweep.
#include "core/peers/stages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/peers/discovery.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

using test::slurp;

std::vector<std::string> names(const std::vector<stageFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

using test::eventually;

using test::obj;

std::string stageBody(const std::vector<std::string>& paths, const std::string& extra = "") {
  json::array a;
  for (const auto& p : paths) a.emplace_back(p);
  return "{\"paths\":" + marshal(a) + extra + "}";
}

constexpr const char* kExpired =
    R"({"error":"Danh sách tệp đã hết hạn. Hãy chọn lại tệp và bấm Gửi tới › Wayfern."})";

TEST(CollectFiles, FoldersDepthFirstSortedHiddenSkippedThenFiles) {
  test::TempDir d;
  spit(d.sub("b/z.txt"), "z");
  spit(d.sub("b/a.txt"), "aa");
  spit(d.sub("b/.hidden"), "h");
  spit(d.sub("b/.git/config"), "h");
  spit(d.sub("b/m/inner.txt"), "i");
  spit(d.sub("b/B.txt"), "B");  // byte order: upper case first
  spit(d.sub("a/only.txt"), "o");
  spit(d.sub(".dotfile"), "given by name");
  spit(d.sub("loose.bin"), "12345");
  fs::create_symlink(d.sub("loose.bin"), d.sub("a/link.bin"));
  ::mkfifo(d.sub("a/pipe").c_str(), 0600);
  fs::create_symlink(d.sub("gone"), d.sub("a/dangling"));

  auto files = collectFiles(
      {d.sub("b"), "  ", "", d.sub("a"), d.sub("missing"), d.sub("loose.bin"), d.sub(".dotfile")});
  EXPECT_EQ(names(files), (std::vector<std::string>{"B.txt", "a.txt", "inner.txt", "z.txt", "link.bin",
                                                    "only.txt", "loose.bin", ".dotfile"}));
  // The link is taken under its own path and name, with the target's size.
  EXPECT_EQ(files[4].Path, d.sub("a/link.bin"));
  EXPECT_EQ(files[4].Size, 5);
  EXPECT_EQ(files[1].Path, d.sub("b/a.txt"));
  EXPECT_EQ(files[1].Size, 2);
  struct stat st {};
  ASSERT_EQ(::stat(d.sub("loose.bin").c_str(), &st), 0);
  EXPECT_EQ(files[6].MTime, statMtimeNs(st) / 1'000'000);
}

TEST(CollectFiles, RelativeAndUncleanPathsAreMadeAbsolute) {
  test::TempDir d;
  spit(d.sub("dir/f.txt"), "x");
  auto cwd = fs::current_path();
  fs::current_path(d.path());
  auto files = collectFiles({"dir/f.txt", "./dir/../dir/", d.sub("dir") + "/"});
  fs::current_path(cwd);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_EQ(f.Path, d.sub("dir/f.txt"));
    EXPECT_EQ(f.Name, "f.txt");
  }
}

TEST(CollectFiles, DepthAndCountLimits) {
  test::TempDir d;
  // Entries of a folder at depth 8 are still read; those at depth 9 are not.
  // "d" sorts before "f<n>", so the deepest file comes first.
  std::string p = d.sub("deep");
  for (int depth = 1; depth <= 10; ++depth) {
    spit(p + "/f" + std::to_string(depth), "x");
    p += "/d";
  }
  auto deep = collectFiles({d.sub("deep")});
  EXPECT_EQ(names(deep), (std::vector<std::string>{"f9", "f8", "f7", "f6", "f5", "f4", "f3", "f2", "f1"}));

  fs::create_directories(d.sub("many"));
  for (int i = 0; i < 6000; ++i) std::ofstream(d.sub("many/" + std::to_string(100000 + i)));
  auto many = collectFiles({d.sub("many"), d.sub("deep")});
  ASSERT_EQ(many.size(), 5000u);
  EXPECT_EQ(many.back().Name, "104999");

  Stage s{"abc", many, {}, false};
  s.files[0].Size = 7;
  auto pub = StagePublic(s);
  EXPECT_EQ(pub.at("files").as_array().size(), 200u);
  EXPECT_EQ(pub.at("count").to_number<int64_t>(), 5000);
  EXPECT_EQ(pub.at("totalSize").to_number<int64_t>(), 7);

  // Only the first thousand paths count.
  std::vector<std::string> paths(1000, d.sub("missing"));
  paths.push_back(d.sub("deep/f1"));
  EXPECT_TRUE(collectFiles(paths).empty());
}

TEST(StageEndpoints, StagingListingAndErrors) {
  test::TempDir d;
  spit(d.sub("docs/one.txt"), "111");
  spit(d.sub("docs/two.txt"), "22");
  spit(d.sub("photo.jpg"), "jpeg!");
  test::TestServer s;

  auto r = s.host("POST", "/api/stage", stageBody({d.sub("docs"), d.sub("photo.jpg")}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = obj(r.body);
  std::string id(o.at("id").as_string());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(r.body,
            R"({"id":")" + id +
                R"(","files":[{"name":"one.txt","size":3,"dir":"docs"},)"
                R"({"name":"two.txt","size":2,"dir":"docs"},{"name":"photo.jpg","size":5}],)"
                R"("folders":[{"name":"docs","count":2,"size":5}],"count":3,"totalSize":10,"window":true})");
  EXPECT_EQ(s.desktop().calls(), (std::vector<std::string>{"stage|" + id}));

  // The listing is the stage; whether a window opened was the answer's.
  auto listed = s.host("GET", "/api/stage/" + id);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, r.body.substr(0, r.body.size() - std::string(R"(,"window":true})").size()) + "}");

  // "window": false stages quietly; anything else opens the window.
  auto quiet = s.host("POST", "/api/stage", stageBody({d.sub("photo.jpg")}, R"(,"window":false)"));
  ASSERT_EQ(quiet.status, 200);
  auto loud = s.host("POST", "/api/stage", stageBody({d.sub("photo.jpg")}, R"(,"window":0)"));
  ASSERT_EQ(loud.status, 200);
  EXPECT_EQ(s.desktop().calls().size(), 2u);
  EXPECT_EQ(s.desktop().calls().back(), "stage|" + std::string(obj(loud.body).at("id").as_string()));

  // Nothing usable: no stage, no window.
  for (const std::string& body :
       {stageBody({d.sub("missing")}), stageBody({}), std::string(R"({"paths":"/etc"})"),
        std::string(R"({"paths":[1,null,{"p":"x"}]})"), std::string("{}"), stageBody({d.sub("empty-dir")})}) {
    fs::create_directories(d.sub("empty-dir"));
    auto bad = s.host("POST", "/api/stage", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, R"({"error":"Không có tệp nào để gửi"})") << body;
  }
  EXPECT_EQ(s.desktop().calls().size(), 2u);
  // Strings among other values still count.
  auto mixed =
      s.host("POST", "/api/stage", R"({"paths":[7,")" + d.sub("photo.jpg") + R"("],"window":false})");
  EXPECT_EQ(mixed.status, 200) << mixed.body;

  // Unknown ids, whatever the request, get the expiry text; a known id with
  // the wrong method is an unknown route.
  for (const auto& [m, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/stage/0123456789abcdef"},
                                                        {"POST", "/api/stage/0123456789abcdef/send"},
                                                        {"DELETE", "/api/stage/0123456789abcdef"},
                                                        {"PUT", "/api/stage/0123456789abcdef"},
                                                        {"PATCH", "/api/stage/0123456789abcdef"},
                                                        {"POST", "/api/stage/0123456789abcdef"},
                                                        {"GET", "/api/stage/0123456789abcdef/send"}}) {
    auto e = s.host(m, path, R"({"deviceId":"x"})");
    EXPECT_EQ(e.status, 404) << path;
    EXPECT_EQ(e.body, kExpired) << path;
  }
  EXPECT_EQ(s.host("GET", "/api/stage/" + id + "/send").body, R"({"error":"Không tìm thấy"})");
  EXPECT_EQ(s.host("DELETE", "/api/stage/" + id).body, R"({"error":"Không tìm thấy"})");
  EXPECT_EQ(s.host("POST", "/api/stage/" + id).body, R"({"error":"Không tìm thấy"})");
  EXPECT_EQ(s.host("PUT", "/api/stage/" + id + "/send").body, R"({"error":"Không tìm thấy"})");

  auto gone = s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"nobody"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"Thiết bị không còn trong mạng"})");
  // Still there for another try.
  EXPECT_EQ(s.host("GET", "/api/stage/" + id).status, 200);
}

TEST(StageSend, ToAGuestQueuesTheUsersOwnFiles) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::TempDir d;
  spit(d.sub("a.jpg"), "image bytes");
  spit(d.sub("b.txt"), "text");
  test::TestServer s;
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  ASSERT_EQ(s.guest("GET", "/api/state?name=Phone", "", "guest-0001").status, 200);

  auto st = s.host("POST", "/api/stage", stageBody({d.sub("a.jpg"), d.sub("b.txt")}, R"(,"window":false)"));
  std::string id(obj(st.body).at("id").as_string());
  auto sent = s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"guest-0001"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"note":"Phone sẽ nhận khi mở Wayfern","ok":true,"queued":true})");

  auto ev = events.waitFor("sending", [](const std::string&) { return true; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data,
            R"({"device":{"id":"guest-0001","name":"Phone","os":"other"},"done":15,"finished":true,)"
            R"("id":")" +
                id + R"(","note":"Phone sẽ nhận khi mở Wayfern","total":15})");
  EXPECT_TRUE(events.waitFor(
      "devices", [](const std::string& d) { return d.find("\"waiting\":2") != std::string::npos; }));

  // The guest sees both items and can download the original bytes.
  auto state = s.guest("GET", "/api/state", "", "guest-0001");
  auto outbox = obj(state.body).at("outbox").as_array();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].as_object().at("name").as_string(), "a.jpg");
  EXPECT_EQ(outbox[0].as_object().at("kind").as_string(), "image");
  EXPECT_EQ(outbox[1].as_object().at("size").to_number<int64_t>(), 4);
  std::string item0(outbox[0].as_object().at("id").as_string());
  EXPECT_EQ(s.guest("GET", "/api/outbox/" + item0, "", "guest-0001").body, "image bytes");

  // Removing an item never deletes the user's file.
  EXPECT_EQ(s.guest("DELETE", "/api/outbox/" + item0, "", "guest-0001").status, 200);
  EXPECT_TRUE(fs::exists(d.sub("a.jpg")));
  EXPECT_EQ(obj(s.guest("GET", "/api/state", "", "guest-0001").body).at("outbox").as_array().size(), 1u);

  // The stage is used up.
  auto again = s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"guest-0001"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, kExpired);

  // A guest with an open page gets the items on its stream at once.
  test::SseClient stream(test::kGuestTarget, s.port(), "/api/events?k=" + s.token() + "&client=guest-0001",
                         test::kGuestSource);
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(eventually(
      [&] { return marshal(s.server().deviceList()).find("\"online\":true") != std::string::npos; }));
  while (stream.next(200)) {
  }
  auto st2 = s.host("POST", "/api/stage", stageBody({d.sub("b.txt")}, R"(,"window":false)"));
  std::string id2(obj(st2.body).at("id").as_string());
  auto sent2 = s.host("POST", "/api/stage/" + id2 + "/send", R"({"deviceId":"guest-0001"})");
  EXPECT_EQ(obj(sent2.body).at("note").as_string(), "Phone đang tải về");
  auto frame = stream.next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with("event: outbox\n")) << *frame;
  EXPECT_EQ(std::count(frame->begin(), frame->end(), '{'), 2) << *frame;
}

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(StageSend, ToAPeerArrivesWholeWithOrderedProgress) {
  test::TempDir d;
  std::string big = randomBytes(6 * 1024 * 1024 + 3);
  spit(d.sub("set/big.bin"), big);
  spit(d.sub("set/small.txt"), "hello");
  test::TestServer receiver({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "22222222-2222-4333-8444-555555555555";
    c.Name = "Studio B";
  });
  test::TestServer s;
  s.server().discovery().upsert(Peer{"rcv", "Studio B", "linux", "127.0.0.1", receiver.port(), {}});
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  ASSERT_TRUE(eventually([&] { return s.server().HostConnected(); }));

  auto st = s.host("POST", "/api/stage", stageBody({d.sub("set")}, R"(,"window":false)"));
  std::string id(obj(st.body).at("id").as_string());
  auto sent = s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"rcv"})");
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"ok":true})");

  auto fin = events.waitFor(
      "sending", [](const std::string& e) { return e.find("\"finished\":true") != std::string::npos; }, 30s);
  ASSERT_TRUE(fin);
  const int64_t total = static_cast<int64_t>(big.size()) + 5;
  EXPECT_EQ(fin->data, R"({"device":{"id":"rcv","name":"Studio B","os":"linux"},"done":)" +
                           std::to_string(total) + R"(,"finished":true,"id":")" + id +
                           R"(","note":"Studio B đã nhận đủ 2 tệp","total":)" + std::to_string(total) + "}");
  // The staged folder arrives as a folder.
  EXPECT_EQ(slurp(receiver.saveDir() + "/set/big.bin"), big);
  EXPECT_EQ(slurp(receiver.saveDir() + "/set/small.txt"), "hello");

  std::vector<json::object> sending;
  for (const auto& e : events.events())
    if (e.name == "sending") sending.push_back(obj(e.data));
  ASSERT_GE(sending.size(), 3u);
  // It takes files on its own: nobody is waited for.
  EXPECT_FALSE(sending.front().contains("note"));
  EXPECT_EQ(sending.front().at("done").to_number<int64_t>(), 0);
  for (const auto& e : sending) EXPECT_EQ(marshal(e).find("Đang chờ"), std::string::npos) << marshal(e);
  EXPECT_TRUE(sending.back().contains("finished"));
  // Progress in between: no errors, never beyond the total, and its last
  // report is the whole.
  for (size_t i = 1; i + 1 < sending.size(); ++i) {
    EXPECT_FALSE(sending[i].contains("error"));
    EXPECT_LE(sending[i].at("done").to_number<int64_t>(), total);
  }
  EXPECT_EQ(sending[sending.size() - 2].at("done").to_number<int64_t>(), total);

  // Finished stages are gone.
  EXPECT_TRUE(eventually([&] { return s.host("GET", "/api/stage/" + id).status == 404; }));
}

// A send that waits for the receiving user keeps its stage busy: a second
// send is refused and the sweep leaves it; once it fails the stage is free
// again and can go elsewhere.
// Every regular file below root, by its path relative to root, with its bytes.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.path().filename().string().starts_with('.'))
      out[fs::relative(e.path(), root).string()] = slurp(e.path().string());
  }
  return out;
}

TEST(StageSend, AFolderArrivesAsTheSameTreeUnderAFreeName) {
  test::TempDir d;
  spit(d.sub("Trip/x.bin"), "top");
  spit(d.sub("Trip/2026/x.bin"), randomBytes(70'000));
  spit(d.sub("Trip/2026/Ngày 1/ảnh.jpg"), "ảnh");
  spit(d.sub("Trip/2026/Ngày 1/empty.txt"), "");
  spit(d.sub("Trip/b/x.bin"), "other x");
  spit(d.sub("loose.txt"), "loose");
  test::TestServer receiver({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "22222222-2222-4333-8444-555555555555";
    c.Name = "Studio B";
  });
  // A folder of that name is there already, and a link named like the next
  // free name points out of the save folder.
  spit(receiver.saveDir() + "/Trip/old.txt", "old");
  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), receiver.saveDir() + "/Trip (1)");
  test::TestServer s;
  s.server().discovery().upsert(Peer{"rcv", "Studio B", "linux", "127.0.0.1", receiver.port(), {}});
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  ASSERT_TRUE(eventually([&] { return s.server().HostConnected(); }));

  auto st =
      s.host("POST", "/api/stage", stageBody({d.sub("Trip"), d.sub("loose.txt")}, R"(,"window":false)"));
  std::string id(obj(st.body).at("id").as_string());
  ASSERT_EQ(s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"rcv"})").status, 200);
  ASSERT_TRUE(events.waitFor(
      "sending", [](const std::string& e) { return e.find("\"finished\":true") != std::string::npos; }, 30s));

  EXPECT_EQ(tree(receiver.saveDir() + "/Trip (2)"), tree(d.sub("Trip")));
  EXPECT_EQ(slurp(receiver.saveDir() + "/loose.txt"), "loose");
  EXPECT_EQ(tree(receiver.saveDir() + "/Trip"), (std::map<std::string, std::string>{{"old.txt", "old"}}));
  EXPECT_TRUE(outside.names().empty());

  // Each file keeps its history entry, marked with the folder it came in,
  // which the host view opens as one row.
  auto received = obj(receiver.host("GET", "/api/state").body).at("received").as_array();
  ASSERT_EQ(received.size(), 6u);
  std::string folderEntry;
  for (const auto& e : received) {
    const json::object& o = e.as_object();
    if (o.at("name").as_string() == "loose.txt") {
      EXPECT_FALSE(o.contains("folder"));
      continue;
    }
    EXPECT_EQ(o.at("folder").as_string(), receiver.saveDir() + "/Trip (2)");
    folderEntry = o.at("id").as_string();
  }
  ASSERT_EQ(receiver.host("POST", "/api/received/" + folderEntry + "/folder").status, 200);
  EXPECT_EQ(receiver.desktop().calls().back(), "folder|" + receiver.saveDir() + "/Trip (2)");
}

TEST(StageSend, BusyStageRefusesSecondSendAndSurvivesTheSweep) {
  test::TempDir d;
  spit(d.sub("f.txt"), "data");
  test::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  // The peers below are added by hand and never announce: on the moved clock
  // discovery would forget them, so it keeps real time here.
  opt.tuneDiscovery = [](DiscoveryOptions& d) { d.clock = &systemClock(); };
  test::FakeClock receiverClock;  // the slow receiver answers when the test says
  ServerOptions slowOffer;
  slowOffer.clock = &receiverClock;
  test::TestServer receiver(slowOffer, [](Config& c) { c.ID = "22222222-2222-4333-8444-555555555555"; });
  test::SseClient offered("127.0.0.1", receiver.port(), "/api/events");
  test::TestServer other({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "33333333-2222-4333-8444-555555555555";
  });
  test::TestServer s(opt);
  s.server().discovery().upsert(Peer{"slow", "Slow", "linux", "127.0.0.1", receiver.port(), {}});
  s.server().discovery().upsert(Peer{"fast", "Fast", "linux", "127.0.0.1", other.port(), {}});
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  ASSERT_TRUE(eventually([&] { return s.server().HostConnected() && receiver.server().HostConnected(); }));

  auto st = s.host("POST", "/api/stage", stageBody({d.sub("f.txt")}, R"(,"window":false)"));
  std::string id(obj(st.body).at("id").as_string());
  ASSERT_EQ(s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"slow"})").status, 200);
  auto busy = s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"fast"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"Đang gửi"})");

  ASSERT_TRUE(offered.waitFor("offer", [](const std::string&) { return true; }));
  clock.advance(2h);  // runs the sweep
  EXPECT_EQ(s.host("GET", "/api/stage/" + id).status, 200);
  // The receiver asks its user: now the sender says it waits.
  EXPECT_TRUE(events.waitFor(
      "sending", [](const std::string& e) { return e.find("Đang chờ Slow bấm Nhận…") != std::string::npos; },
      10s));

  // No answer from the slow receiver: the error comes, and the stage is idle.
  receiverClock.advance(slowOffer.offerTimeout);
  auto failed = events.waitFor(
      "sending", [](const std::string& e) { return e.find("\"error\"") != std::string::npos; }, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(obj(failed->data).at("error").as_string(), "Slow không trả lời");
  EXPECT_EQ(obj(failed->data).at("done").to_number<int64_t>(), 0);
  ASSERT_EQ(s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"fast"})").status, 200);
  ASSERT_TRUE(events.waitFor(
      "sending", [](const std::string& e) { return e.find("\"finished\":true") != std::string::npos; }, 10s));
  EXPECT_EQ(slurp(other.saveDir() + "/f.txt"), "data");

  // An idle stage goes an hour after it was made.
  auto st2 = s.host("POST", "/api/stage", stageBody({d.sub("f.txt")}, R"(,"window":false)"));
  std::string id2(obj(st2.body).at("id").as_string());
  clock.advance(3500s);
  EXPECT_EQ(s.host("GET", "/api/stage/" + id2).status, 200);
  clock.advance(200s);
  EXPECT_EQ(s.host("GET", "/api/stage/" + id2).status, 404);
}

// Whoever gets the peer's id moved to its own address while a send runs
// (a forged datagram or offer, or a probe answered there) gets none of the
// rest: the send keeps the address it started with.
TEST(StageSend, AMovedIdDoesNotTakeOverARunningSend) {
  test::TempDir d;
  spit(d.sub("f.txt"), "data");
  test::TestServer receiver({}, [](Config& c) { c.ID = "22222222-2222-4333-8444-555555555555"; });
  test::SseClient offered("127.0.0.1", receiver.port(), "/api/events");
  test::TestServer claimer({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "33333333-2222-4333-8444-555555555555";
  });
  test::TestServer s;
  s.server().discovery().upsert(Peer{"rcv", "Studio B", "linux", "127.0.0.1", receiver.port(), {}});
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  ASSERT_TRUE(eventually([&] { return s.server().HostConnected() && receiver.server().HostConnected(); }));

  auto st = s.host("POST", "/api/stage", stageBody({d.sub("f.txt")}, R"(,"window":false)"));
  std::string id(obj(st.body).at("id").as_string());
  ASSERT_EQ(s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"rcv"})").status, 200);
  auto offer = offered.waitFor("offer", [](const std::string&) { return true; });
  ASSERT_TRUE(offer);
  // The send waits for the receiving user; meanwhile the id points elsewhere.
  s.server().discovery().upsert(Peer{"rcv", "Studio B", "linux", "127.0.0.2", claimer.port(), {}});
  std::string offerId(obj(offer->data).at("id").as_string());
  ASSERT_EQ(
      receiver.host("POST", "/api/offer/respond", R"({"offerId":")" + offerId + R"(","accept":true})").status,
      200);
  auto fin = events.waitFor(
      "sending",
      [](const std::string& e) {
        return e.find("\"finished\":true") != std::string::npos || e.find("\"error\"") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(fin);
  EXPECT_NE(fin->data.find("\"finished\":true"), std::string::npos) << fin->data;
  EXPECT_EQ(slurp(receiver.saveDir() + "/f.txt"), "data");
  EXPECT_TRUE(fs::is_empty(claimer.saveDir()));
}

}  // namespace
}  // namespace wf
