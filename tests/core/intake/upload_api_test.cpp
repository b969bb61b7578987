// The upload protocol as a guest speaks it, end to end against a real
// server, and what the host sees when files arrive: events and notices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/digest.h"
#include "core/folders.h"
#include "core/intake/upload_store.h"
#include "core/json.h"
#include "core/net/fd_flags.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

// The same answer serves an id that does not exist and one that belongs to another guest, so a
// guest cannot learn from it which ids are in use.
constexpr const char* kUnknown =
    R"x({"error":"Không tìm thấy phiên tải lên (có thể máy tính đã khởi động lại)"})x";

using test::slurp;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using test::obj;

// An answer without an id, such as an error, gives an empty string instead of failing here. Tests
// that go on to use the id should check the answer first, or a later request goes to a path with
// no id in it.
std::string idOf(const test::RawResponse& r) {
  auto o = obj(r.body);
  auto it = o.find("id");
  return it == o.end() ? "" : std::string(it->value().as_string());
}

// A connection from the guest address that the test controls byte by byte.
int guestSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, test::kGuestSource, &src.sin_addr);
  // The source address is set before connecting because it is what makes the connection come from
  // the guest's side. The port stays 0, so the system picks a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return -1;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, test::kGuestTarget, &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return -1;
  return fd;
}

// send may take only part of the data, so the loop goes on from what was taken. An error ends it
// without a word; the caller has to find out in another way whether the bytes arrived.
void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, wf::net::kSendFlags);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The server's delay and the step by which noticesAfterDelay moves the clock are this same value;
// if they differed, notices could still be waiting when the tests read them.
constexpr auto kArrivalDelay = 300ms;

// Time from a fake clock: arrival notices come when the test moves it.
ServerOptions onClock(const Clock& clock) {
  ServerOptions o;
  o.arrivalDelay = kArrivalDelay;
  // Only the address is kept, so the clock must live longer than the server that gets these
  // options.
  o.clock = &clock;
  return o;
}

// Each test gets its own server, fake clock and folders. The helpers speak as a guest,
// "guest-0001" unless told otherwise, and return the raw answer so that tests can compare bodies
// to the byte.
class UploadApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }

  // The body is sent as given, so tests can pass broken JSON. The guest's name goes into the query
  // unescaped and must be made of characters that may stand there.
  test::RawResponse create(const std::string& body, const std::string& client = "guest-0001",
                           const std::string& guestName = "Phone") {
    return srv.guest("POST", "/api/uploads?name=" + guestName, body, client);
  }
  // The query is passed whole, with its question mark, so a test can leave the offset out or send
  // one that is not a number.
  test::RawResponse chunk(const std::string& id, const std::string& query, const std::string& bytes,
                          const std::string& client = "guest-0001") {
    return srv.guest("POST", "/api/uploads/" + id + query, bytes, client);
  }
  test::RawResponse status(const std::string& id, const std::string& client = "guest-0001") {
    return srv.guest("GET", "/api/uploads/" + id, "", client);
  }
  // Creates and sends a whole file in one chunk; returns the upload id.
  std::string sendFile(const std::string& name, const std::string& content,
                       const std::string& client = "guest-0001", const std::string& guestName = "Phone") {
    auto c = create(R"({"name":")" + name + R"(","size":)" + std::to_string(content.size()) + "}", client,
                    guestName);
    std::string id = idOf(c);
    // An empty file is already complete when its creation is answered, so there is no chunk to
    // send. The name is pasted into the JSON above without escaping and must not hold quotes or
    // backslashes.
    if (!content.empty()) {
      auto r = chunk(id, "?offset=0", content, client);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    return id;
  }
  // A host event stream, registered with the server before it is handed out.
  std::unique_ptr<test::SseClient> openEvents() {
    // An event sent before the stream is registered would be missed, hence the wait for
    // HostConnected. If the wait runs out, nothing fails here; the test's own waitFor does.
    auto r = std::make_unique<test::SseClient>("127.0.0.1", srv.port(), "/api/events");
    (void)test::eventually([&] { return srv.server().HostConnected(); });
    return r;
  }
  // The notices once the arrival delay has passed since the last file.
  std::vector<std::string> noticesAfterDelay() {
    // Time stands still between the sends of a test, so one step past the delay releases
    // everything that is waiting. The calls are all those since the server began, not just the new
    // ones, and are sorted because the order between senders is not what the tests check.
    clock.advance(kArrivalDelay);
    auto calls = srv.desktop().calls();
    std::sort(calls.begin(), calls.end());
    return calls;
  }

  // Declared before the server, which holds its address: members are built in this order and
  // destroyed in reverse, so the clock is there for the server's whole life.
  test::FakeClock clock;
  test::TestServer srv{onClock(clock)};
};

TEST_F(UploadApi, CreateListChunkStatusCancel) {
  // The size comes as text and the name with a path in front; the answer has the number 10 and
  // only the last part of the name. lastModified is in milliseconds, so the saved file's time is
  // 1700000000000 / 1000 = 1700000000 seconds.
  auto c = create(R"({"name":"a/../notes.txt","size":"10","lastModified":1700000000000,"key":"k1"})");
  ASSERT_EQ(c.status, 200) << c.body;
  std::string id = idOf(c);
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(c.body, R"({"id":")" + id + R"(","name":"notes.txt","size":10,"offset":0,"done":false})");
  EXPECT_EQ(srv.guest("GET", "/api/uploads").body, "[" + c.body + "]");

  auto first = chunk(id, "?offset=0", "hello");
  EXPECT_EQ(first.body, R"({"id":")" + id + R"(","name":"notes.txt","size":10,"offset":5,"done":false})");
  EXPECT_EQ(status(id).body, first.body);

  auto last = chunk(id, "?offset=5", "world");
  EXPECT_EQ(last.body, R"({"id":")" + id +
                           R"(","name":"notes.txt","size":10,"offset":10,"done":true,"saved":10,"sha256":")" +
                           sha256Hex("helloworld") + R"("})");
  EXPECT_EQ(slurp(srv.saveDir() + "/notes.txt"), "helloworld");
  struct stat st {};
  ASSERT_EQ(::stat((srv.saveDir() + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(srv.guest("GET", "/api/uploads").body, "[]");

  // Cancelling an active upload forgets it and removes its partial file.
  std::string other = idOf(create(R"({"name":"b.bin","size":4})"));
  ASSERT_EQ(chunk(other, "?offset=0", "ab").status, 200);
  auto del = srv.guest("DELETE", "/api/uploads/" + other);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_EQ(status(other).status, 404);
  EXPECT_EQ(status(other).body, kUnknown);
  // The file may go a little after the answer to the DELETE, so its absence is waited for, while
  // the status is 404 at once.
  EXPECT_TRUE(test::eventually([&] { return !exists(srv.saveDir() + "/." + other + ".wfpart"); }));
}

// The server's periodic sweep is the upload store's too: moving the clock
// past a day without a chunk cancels the upload, with no thread of its own.
TEST_F(UploadApi, ThePeriodicSweepCancelsAnUploadIdleForADay) {
  std::string id = idOf(create(R"({"name":"idle.bin","size":4})"));
  ASSERT_EQ(chunk(id, "?offset=0", "ab").status, 200);
  clock.advance(std::chrono::hours(24) + std::chrono::minutes(2));
  EXPECT_EQ(status(id).status, 404);
  EXPECT_TRUE(test::eventually([&] { return !exists(srv.saveDir() + "/." + id + ".wfpart"); }));
}

TEST_F(UploadApi, CreateReadsLooseValues) {
  struct Case {
    std::string body;
    int status;
    std::string answerTail;  // after the id
  } cases[] = {
      {R"({"name":"x.txt","size":"1024"})", 200, R"(","name":"x.txt","size":1024,"offset":0,"done":false})"},
      {R"({"size":3})", 200, R"(","name":"file","size":3,"offset":0,"done":false})"},
      {R"({"name":12,"size":3})", 200, R"(","name":"12","size":3,"offset":0,"done":false})"},
      // An empty file is complete in the answer.
      {R"({"name":"empty.txt","size":0})", 200,
       R"(","name":"empty.txt","size":0,"offset":0,"done":true,"saved":0,"sha256":")" + sha256Hex("") +
           R"("})"},
  };
  // The id differs on each run, so it is taken from the answer and put back in front of the
  // expected tail; the rest of the body must match exactly.
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, R"({"id":")" + idOf(r) + c.answerTail) << c.body;
  }
  EXPECT_EQ(slurp(srv.saveDir() + "/empty.txt"), "");
  // The last size is 2^53, one more than the largest whole number up to which a double holds every
  // integer exactly. An empty body counts as a missing size, not as broken JSON; a body cut off in
  // the middle gets the JSON error below.
  for (std::string bad : {R"({"size":-1})", R"({"size":1.5})", R"({"size":"abc"})", R"({})", "",
                          R"({"size":9007199254740992})"}) {
    auto r = create(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"Kích thước tệp không hợp lệ"})") << bad;
  }
  EXPECT_EQ(create("{\"size\":").body, R"({"error":"JSON không hợp lệ"})");
}

TEST_F(UploadApi, ResumeKeys) {
  // 500 code points of two bytes each: the cut counts characters, not bytes.
  std::string longKey;
  for (int i = 0; i < 500; ++i) longKey += "é";
  std::string first = idOf(create(R"({"name":"a.bin","size":8,"key":")" + longKey + "\"}"));
  ASSERT_EQ(chunk(first, "?offset=0", "abc").status, 200);
  // The key finds the unfinished upload, and the answer describes that one: its first name stays,
  // the new name is ignored, and offset 3 tells the sender where to go on.
  auto again = create(R"({"name":"renamed.bin","size":8,"key":")" + longKey + "\"}");
  EXPECT_EQ(again.body, R"({"id":")" + first + R"(","name":"a.bin","size":8,"offset":3,"done":false})");
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  // A key of 200 characters finds the upload made with 500, so nothing past the 200th character
  // counts. Two longer keys that differ only after that point would be the same key.
  EXPECT_EQ(idOf(create(R"({"name":"a.bin","size":8,"key":")" + cut + "\"}")), first);
  // Another size or another guest never resumes it.
  EXPECT_NE(idOf(create(R"({"name":"a.bin","size":9,"key":")" + cut + "\"}")), first);
  EXPECT_NE(idOf(create(R"({"name":"a.bin","size":8,"key":")" + cut + "\"}", "guest-0002")), first);

  // A key that is not text means no key.
  std::string n1 = idOf(create(R"({"name":"n.bin","size":8,"key":42})"));
  // Both requests are the same to the letter, yet each gets an upload of its own, because the
  // number 42 is not turned into the text "42".
  std::string n2 = idOf(create(R"({"name":"n.bin","size":8,"key":42})"));
  EXPECT_FALSE(n1.empty());
  EXPECT_NE(n1, n2);
}

TEST_F(UploadApi, ChunkOffsets) {
  std::string id = idOf(create(R"({"name":"o.txt","size":6})"));
  ASSERT_EQ(chunk(id, "?offset=0", "abc").status, 200);
  // Beyond the bytes on disk, or not a number: the sender must resync.
  for (std::string q : {"?offset=5", "?offset=abc", "?offset=-1", "?offset=1.5"}) {
    // Three bytes are on disk, so an offset of 5 would leave a gap. The refusal carries the offset
    // the store expects, which lets the sender go on without asking for the status.
    auto r = chunk(id, q, "zz");
    EXPECT_EQ(r.status, 409) << q;
    EXPECT_EQ(r.body, R"({"error":"Lệch vị trí, hãy đồng bộ lại","offset":3})") << q;
  }
  // The offset is right but 3 + 4 = 7 bytes exceed the size of 6. That is an error of the sender,
  // not a position to resync, hence 400 and not 409.
  auto tooLong = chunk(id, "?offset=3", "1234");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, R"({"error":"Dữ liệu vượt quá kích thước tệp"})");
  // No offset starts the file over.
  auto restart = chunk(id, "", "XY");
  EXPECT_EQ(restart.body, R"({"id":")" + id + R"(","name":"o.txt","size":6,"offset":2,"done":false})");
  // The old bytes are cut away, not just written over: otherwise the third byte of "abc" would
  // still be there and the file would read "XYc".
  EXPECT_EQ(slurp(srv.saveDir() + "/." + id + ".wfpart"), "XY");
  ASSERT_EQ(chunk(id, "?offset=2", "1234").status, 200);
  EXPECT_EQ(slurp(srv.saveDir() + "/o.txt"), "XY1234");
  // A chunk for a finished upload answers its status and ignores the body.
  auto after = chunk(id, "?offset=0", "zzzzzz");
  EXPECT_EQ(after.body, R"({"id":")" + id +
                            R"(","name":"o.txt","size":6,"offset":6,"done":true,"saved":6,"sha256":")" +
                            sha256Hex("XY1234") + R"("})");
  EXPECT_EQ(slurp(srv.saveDir() + "/o.txt"), "XY1234");
}

TEST_F(UploadApi, UploadsBelongToTheirGuest) {
  std::string id = idOf(create(R"({"name":"mine.txt","size":4})"));
  ASSERT_EQ(chunk(id, "?offset=0", "ab").status, 200);
  // Ownership is checked before the method: even PUT, which the owner sees refused with 405
  // further down, gives another guest the same 404 as an unknown id.
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    auto r = srv.guest(method, "/api/uploads/" + id + "?offset=0", "", "guest-0002");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, kUnknown) << method;
  }
  EXPECT_EQ(srv.guest("GET", "/api/uploads", "", "guest-0002").body, "[]");
  EXPECT_EQ(status(id).body, R"({"id":")" + id + R"(","name":"mine.txt","size":4,"offset":2,"done":false})");

  for (const char* method : {"PUT", "DELETE"}) {
    auto r = srv.guest(method, "/api/uploads");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, R"({"error":"Phương thức không hỗ trợ"})");
  }
  EXPECT_EQ(srv.guest("PUT", "/api/uploads/" + id).status, 405);
  EXPECT_EQ(srv.guest("GET", "/api/uploads/not-an-id").status, 404);
}

TEST_F(UploadApi, DeletingAFinishedUploadKeepsTheFile) {
  std::string id = sendFile("keep.txt", "data");
  // Once a file is saved, DELETE is answered with ok but changes nothing: the file, the upload's
  // status and the host's received list all stay as they were.
  auto del = srv.guest("DELETE", "/api/uploads/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_EQ(slurp(srv.saveDir() + "/keep.txt"), "data");
  EXPECT_EQ(status(id).body,
            R"({"id":")" + id +
                R"(","name":"keep.txt","size":4,"offset":4,"done":true,"saved":4,"sha256":")" +
                sha256Hex("data") + R"("})");
  auto state = obj(srv.host("GET", "/api/state").body);
  ASSERT_EQ(state["received"].as_array().size(), 1u);
  EXPECT_EQ(state["received"].as_array()[0].as_object().at("name").as_string(), "keep.txt");
}

TEST_F(UploadApi, SameNameTwiceGetsANumberedCopy) {
  std::string key = R"(,"key":"same")";
  auto a = create(R"({"name":"pic.jpg","size":2)" + key + "}");
  ASSERT_EQ(chunk(idOf(a), "?offset=0", "p1").status, 200);
  auto b = create(R"({"name":"pic.jpg","size":2)" + key + "}");
  EXPECT_NE(idOf(a), idOf(b));  // a finished upload is never resumed
  auto done = chunk(idOf(b), "?offset=0", "p2");
  // The number is settled when the file is placed, so the name in the final answer can differ from
  // the "pic.jpg" that was asked for. A sender that shows the saved name must take it from here.
  EXPECT_EQ(obj(done.body)["name"].as_string(), "pic (1).jpg");
  EXPECT_EQ(slurp(srv.saveDir() + "/pic (1).jpg"), "p2");
}

TEST_F(UploadApi, AGuestsFolderIsOneSendUntilItIdles) {
  // A folder the host already has under this name must not be mixed with the guest's, so the
  // guest's send goes to "Trip (1)".
  ASSERT_TRUE(std::filesystem::create_directories(srv.saveDir() + "/Trip"));
  auto file = [&](const std::string& dir, const std::string& name, const std::string& bytes,
                  const std::string& client = "guest-0001") {
    // The key is made of the folder and the name, so files of the same name in different folders
    // do not resume each other. An empty file is finished by its creation and gets no chunk.
    auto c = create(R"({"name":")" + name + R"(","size":)" + std::to_string(bytes.size()) + R"(,"key":")" +
                        dir + name + R"(","dir":")" + dir + "\"}",
                    client);
    EXPECT_EQ(c.status, 200) << c.body;
    if (!bytes.empty()) {
      EXPECT_EQ(chunk(idOf(c), "?offset=0", bytes, client).status, 200);
    }
    return c;
  };
  file("Trip/2026", "a.txt", "a1");
  // Half of a file, then another file of the same folder, then the rest.
  auto half = create(R"({"name":"b.txt","size":4,"key":"kb","dir":"Trip/2026/Ngày 1"})");
  ASSERT_EQ(chunk(idOf(half), "?offset=0", "bb").status, 200);
  file("Trip", "c.txt", "");
  // The same key and size find the half-sent file again although another file of the folder came
  // in between, and its folder is still the one chosen for the first file.
  EXPECT_EQ(idOf(create(R"({"name":"b.txt","size":4,"key":"kb","dir":"Trip/2026/Ngày 1"})")), idOf(half));
  ASSERT_EQ(chunk(idOf(half), "?offset=2", "bb").status, 200);
  EXPECT_EQ(slurp(srv.saveDir() + "/Trip (1)/2026/a.txt"), "a1");
  EXPECT_EQ(slurp(srv.saveDir() + "/Trip (1)/2026/Ngày 1/b.txt"), "bbbb");
  EXPECT_TRUE(exists(srv.saveDir() + "/Trip (1)/c.txt"));
  // Another guest's folder of the same name is a send of its own.
  file("Trip", "d.txt", "d", "guest-0002");
  EXPECT_EQ(slurp(srv.saveDir() + "/Trip (2)/d.txt"), "d");

  // Within the idle time the same folder continues; after it, a new pick of
  // "Trip" is a new send.
  clock.advance(kFolderSendIdle - 1s);
  file("Trip", "e.txt", "e");
  EXPECT_EQ(slurp(srv.saveDir() + "/Trip (1)/e.txt"), "e");
  // e.txt has just restarted the idle time, so the full time has to pass again, counted from that
  // file.
  clock.advance(kFolderSendIdle + 1s);
  file("Trip", "e.txt", "e2");
  // "Trip" is the host's own, "Trip (1)" this guest's earlier send and "Trip (2)" the other
  // guest's, so the next free name is "Trip (3)".
  EXPECT_EQ(slurp(srv.saveDir() + "/Trip (3)/e.txt"), "e2");

  auto bad = create(R"({"name":"x","size":1,"dir":"../x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Đường dẫn thư mục có phần rỗng, \".\" hoặc \"..\""})");
}

// The top folder chosen for a guest's folder outlives a restart of the core:
// the rest of the folder joins it, an unfinished file keeps the send going
// past the idle time, and only a send idle that long across a restart ends.
TEST(GuestFolderSend, KeepsItsTopFolderAcrossARestart) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::FakeClock clock;
  // The folders belong to the test and not to a server, so each server started below finds what
  // the one before it left.
  test::TempDir keep;
  std::filesystem::create_directories(keep.sub("state"));
  std::filesystem::create_directories(keep.sub("save/Trip"));
  auto start = [&] {
    return std::make_unique<test::TestServer>(onClock(clock), [&](Config& c) {
      c.dir = keep.sub("state");
      c.SaveDir = keep.sub("save");
    });
  };
  auto srv = start();
  auto create = [&](const std::string& dir, const std::string& name, size_t size) {
    auto c = srv->guest("POST", "/api/uploads?name=Phone",
                        R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"key":")" + dir +
                            "/" + name + R"(","dir":")" + dir + R"("})");
    EXPECT_EQ(c.status, 200) << c.body;
    return idOf(c);
  };
  auto chunk = [&](const std::string& id, int64_t offset, const std::string& bytes) {
    auto r = srv->guest("POST", "/api/uploads/" + id + "?offset=" + std::to_string(offset), bytes);
    EXPECT_EQ(r.status, 200) << r.body;
  };
  const std::string save = keep.sub("save");

  chunk(create("Trip/2026", "a.txt", 2), 0, "a1");
  chunk(create("Trip/2026/Ngày 1", "b.txt", 4), 0, "bb");
  // The new server is built before the assignment destroys the old one, so the chosen top folder
  // must already be on disk by the time the requests above are answered, not saved at shutdown.
  srv = start();
  chunk(create("Trip", "c.txt", 1), 0, "c");
  EXPECT_EQ(slurp(save + "/Trip (1)/c.txt"), "c");
  EXPECT_FALSE(exists(save + "/Trip (2)"));

  // b.txt is still unfinished: the send goes on past the idle time.
  clock.advance(kFolderSendIdle + 1s);
  // More than the idle time has passed since c.txt, yet "Trip/x" still lands in "Trip (1)",
  // because b.txt has only 2 of its 4 bytes.
  chunk(create("Trip/x", "d.txt", 1), 0, "d");
  EXPECT_EQ(slurp(save + "/Trip (1)/x/d.txt"), "d");
  std::string b = create("Trip/2026/Ngày 1", "b.txt", 4);
  // Creating b.txt again found the upload that was begun before the restart, so the chunk goes on
  // at byte 2 and the file ends as "bb" followed by "BB".
  chunk(b, 2, "BB");
  EXPECT_EQ(slurp(save + "/Trip (1)/2026/Ngày 1/b.txt"), "bbBB");
  EXPECT_EQ(slurp(save + "/Trip (1)/2026/a.txt"), "a1");

  // Idle for the whole time, with a restart in it: a new pick is a new send.
  clock.advance(kFolderSendIdle - 1s);
  srv = start();
  // One second less than the idle time before the restart and two after it make one second more in
  // total. If a restart began the count anew, only two seconds would have passed and e.txt would
  // go to "Trip (1)".
  clock.advance(2s);
  chunk(create("Trip", "e.txt", 1), 0, "e");
  EXPECT_EQ(slurp(save + "/Trip (2)/e.txt"), "e");
}

TEST_F(UploadApi, DroppedChunkKeepsTheBytesOnDisk) {
  auto reader = openEvents();
  auto& events = *reader;
  std::string content(1'000'000, '\0');
  // The letters repeat every 26 bytes and the cut at 300,000 is no multiple of 26, so a part
  // written twice, left out or put in the wrong place shows when the file is compared.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::string id = idOf(create(R"({"name":"big.bin","size":1000000})"));
  ASSERT_FALSE(id.empty());

  int fd = guestSocket(srv.port());
  ASSERT_GE(fd, 0);
  // The header promises 1,000,000 bytes but only the first 300,000 follow, so the server is still
  // waiting for the rest when the connection closes.
  sendAll(fd, "POST /api/uploads/" + id + "?offset=0&k=" + srv.token() +
                  "&client=guest-0001 HTTP/1.1\r\nHost: 10.213.0.1\r\nX-WF-Client: t\r\nContent-Length: "
                  "1000000\r\n\r\n" +
                  content.substr(0, 300'000));
  // Wait for the core to take the bytes in before going away.
  ASSERT_TRUE(events.waitFor("incoming", [](const std::string&) { return true; }).has_value());
  // The offset is expected to be exactly 300,000 further down, so the socket is closed only after
  // everything sent has been delivered.
  ASSERT_TRUE(test::delivered(fd));
  ::close(fd);

  auto paused =
      events.waitFor("incoming", [](const std::string& d) { return d.find("\"paused\"") != d.npos; });
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->data, R"({"from":"Phone","id":")" + id +
                              R"(","name":"big.bin","paused":true,"received":300000,"size":1000000})");
  EXPECT_EQ(obj(status(id).body)["offset"].to_number<int64_t>(), 300000);

  // The rest goes over a new connection to the same upload, starting at the byte the status gave;
  // no new creation is needed.
  auto rest = chunk(id, "?offset=300000", content.substr(300'000));
  EXPECT_EQ(obj(rest.body)["done"].as_bool(), true);
  EXPECT_EQ(slurp(srv.saveDir() + "/big.bin"), content);
}

TEST_F(UploadApi, HostPagesSeeIncomingAndReceived) {
  auto reader = openEvents();
  auto& events = *reader;
  std::string id = idOf(create(R"({"name":"R&D.txt","size":10})"));
  ASSERT_EQ(chunk(id, "?offset=0", "hello").status, 200);
  ASSERT_EQ(chunk(id, "?offset=5", "world").status, 200);

  // The comma after the 5 is part of the search, so a longer number that begins with 5 does not
  // match. The "&" in the name must reach the page as it is, not as an escape.
  auto progress =
      events.waitFor("incoming", [](const std::string& d) { return d.find("\"received\":5,") != d.npos; });
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->data,
            R"({"from":"Phone","id":")" + id + R"(","name":"R&D.txt","received":5,"size":10})");

  auto received = events.waitFor("received", [](const std::string&) { return true; });
  ASSERT_TRUE(received.has_value());
  // The entry's id and time are not known beforehand, so they are read from the event and put back
  // into the expected text. The id has 16 characters, where an upload's has 24.
  auto entry = obj(received->data);
  std::string entryId(entry["id"].as_string());
  EXPECT_EQ(entryId.size(), 16u);
  int64_t at = entry["at"].to_number<int64_t>();
  EXPECT_EQ(received->data, R"({"id":")" + entryId + R"(","name":"R&D.txt","path":")" + srv.saveDir() +
                                R"(/R&D.txt","size":10,"kind":"file","from":"Phone","at":)" +
                                std::to_string(at) + R"(,"sha256":")" + sha256Hex("helloworld") + R"("})");

  auto done = events.waitFor("incoming", [](const std::string& d) { return d.find("\"done\"") != d.npos; });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->data,
            R"({"done":true,"id":")" + id + R"(","saved":10,"sha256":")" + sha256Hex("helloworld") + R"("})");

  std::string gone = idOf(create(R"({"name":"x","size":5})"));
  ASSERT_EQ(srv.guest("DELETE", "/api/uploads/" + gone).status, 200);
  auto cancelled = events.waitFor("incoming", [&](const std::string& d) { return d.find(gone) != d.npos; });
  ASSERT_TRUE(cancelled.has_value());
  // A cancelled upload is also reported with "done":true; only the error field tells it from a
  // finished one.
  EXPECT_EQ(cancelled->data, R"({"done":true,"error":"Đã huỷ","id":")" + gone + "\"}");

  // The received event comes before the completion event.
  auto all = events.events();
  auto pos = [&](const std::string& name, const std::string& needle) {
    // A missing event gives the size of the list, so the comparison fails if "received" is not
    // there. The completion is looked up with its upload id because the cancelled upload has a
    // "done" event too.
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].name == name && all[i].data.find(needle) != std::string::npos) return i;
    return all.size();
  };
  EXPECT_LT(pos("received", entryId), pos("incoming", "\"done\":true,\"id\":\"" + id));
}

TEST_F(UploadApi, OneNoticeForABurstFromOneSender) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) sendFile(name, "xx");
  auto calls = noticesAfterDelay();
  ASSERT_EQ(calls.size(), 1u);
  // Only the first three names are written out and the ellipsis stands for the other two, while
  // the count and the size cover the whole batch: 5 files of 2 bytes make 10 B.
  EXPECT_EQ(calls[0], "notify|Đã nhận 5 tệp từ Phone|a.txt, b.txt, c.txt, … · 10 B · bấm để xem");
}

TEST_F(UploadApi, ThreeFilesAreAllNamed) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) sendFile(name, "x");
  auto calls = noticesAfterDelay();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "notify|Đã nhận 3 tệp từ Phone|a.txt, b.txt, c.txt · 3 B · bấm để xem");
}

TEST_F(UploadApi, SendersGetTheirOwnNotices) {
  sendFile("photo.jpg", "abc", "guest-0001", "Phone");
  sendFile("clip.mp4", "abcd", "guest-0002", "Tablet");
  auto calls = noticesAfterDelay();
  ASSERT_EQ(calls.size(), 2u);
  // Sorted by text, "clip.mp4" comes before "photo.jpg" although it was sent second.
  EXPECT_EQ(calls[0], "notify|Đã nhận \"clip.mp4\" từ Tablet|4 B · bấm để xem");
  EXPECT_EQ(calls[1], "notify|Đã nhận \"photo.jpg\" từ Phone|3 B · bấm để xem");

  // After a batch is announced, the next file starts a new one.
  sendFile("later.txt", "z", "guest-0001", "Phone");
  calls = noticesAfterDelay();
  ASSERT_EQ(calls.size(), 3u);
  // The list now holds the two earlier notices as well, and sorting puts "later.txt" between
  // "clip.mp4" and "photo.jpg".
  EXPECT_EQ(calls[1], "notify|Đã nhận \"later.txt\" từ Phone|1 B · bấm để xem");
}

// The disk the save folder lives on, as the store sees it.
struct FakeDisk {
  // Atomic because the test changes it while the server, on its own threads, may be reading it.
  std::atomic<int64_t> available{1'000'000};
};

TEST(UploadApiDisk, FullDiskIsAnsweredWith507) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  auto disk = std::make_shared<FakeDisk>();
  ServerOptions opt;
  // The callbacks hold the shared pointer, so the disk lives as long as any copy of the options.
  // The value is read anew on each call, which lets the test fill the disk while the server runs.
  opt.tuneUploads = [disk](UploadsOptions& o) {
    o.diskSpace = [disk](const std::string&) {
      return std::optional<DiskSpace>(DiskSpace{disk->available, 1'000'000});
    };
  };
  test::TestServer srv(opt);
  const std::string full = R"({"error":"Không đủ dung lượng trống trên máy tính để nhận tệp này"})";
  // The whole size must fit above the reserve (1 % of the volume).
  auto tooBig = srv.guest("POST", "/api/uploads", R"({"name":"big.bin","size":990001})");
  EXPECT_EQ(tooBig.status, 507);
  EXPECT_EQ(tooBig.body, full);

  auto c = srv.guest("POST", "/api/uploads", R"({"name":"a.bin","size":100})");
  ASSERT_EQ(c.status, 200);
  std::string id = idOf(c);
  // The upload was accepted while there was room, so the space has to be checked again for the
  // chunk: its 100 bytes do not fit in the 50 that are left. The offset stays 0, so the sender can
  // try the same chunk later.
  disk->available = 10'050;  // 50 bytes above the reserve
  auto chunk = srv.guest("POST", "/api/uploads/" + id + "?offset=0", std::string(100, 'x'));
  EXPECT_EQ(chunk.status, 507);
  EXPECT_EQ(chunk.body, full);
  EXPECT_EQ(obj(srv.guest("GET", "/api/uploads/" + id).body)["offset"].to_number<int64_t>(), 0);
}

}  // namespace
}  // namespace wf
