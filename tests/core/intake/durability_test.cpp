// What survives when the disk fills up or the core dies mid-upload: real
// file systems and the real binary, end to end from the guest address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/digest.h"
#include "core/intake/append_journal.h"
#include "core/intake/upload_store.h"
#include "core/json.h"
#include "core/net/fd_flags.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::slurp;

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

using test::num;
using test::obj;
using test::str;

// Names in a folder that a person would see (not starting with ".").
std::set<std::string> visible(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (!n.starts_with('.')) out.insert(n);
  }
  return out;
}

using test::eventually;

// One guest connection that the test feeds piece by piece: a chunk body can
// stop halfway while the test changes the world under the core.
class GuestStream {
 public:
  explicit GuestStream(int port) {
    fd_ = wf::net::openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, test::kGuestSource, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, test::kGuestTarget, &dst.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~GuestStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends what it can; stops quietly when the core has closed.
  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, wf::net::kSendFlags);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads one answer with a Content-Length body.
  test::RawResponse read(std::chrono::milliseconds limit = 10s) {
    test::RawResponse r;
    std::string data;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t head = data.find("\r\n\r\n");
      if (head != std::string::npos) {
        r.status = std::atoi(data.c_str() + 9);
        size_t cl = data.find("Content-Length: ");
        size_t len = cl < head ? std::stoul(data.substr(cl + 16)) : 0;
        if (data.size() >= head + 4 + len) {
          r.body = data.substr(head + 4, len);
          return r;
        }
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    r.closed = true;
    return r;
  }
  void cut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
};

std::string chunkHead(const std::string& id, int64_t offset, size_t length, const std::string& token,
                      const std::string& client = "guest-0001") {
  return "POST /api/uploads/" + id + "?offset=" + std::to_string(offset) + "&k=" + token +
         "&client=" + client + " HTTP/1.1\r\nHost: " + test::kGuestTarget +
         "\r\nX-WF-Client: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A small tmpfs as the save folder, mounted in a mount namespace of the
// test's own thread: nothing of it shows outside the test, and the server
// threads started from this thread see it.
class SmallDisk {
 public:
  // Returns why it cannot be had (not root, no namespaces), or "".
  static std::string mount(const std::string& at, size_t bytes) {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount private: ") + std::strerror(errno);
    std::filesystem::create_directories(at);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno);
    return "";
  }
};

// Writes into path until the file system refuses another byte.
void fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(size_t{64} * 1024, 'f');
  for (size_t piece : {block.size(), size_t{4096}, size_t{1}}) {
    while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// The store's free-space reserve stops the copy first; with the reserve check
// off the write itself fails with ENOSPC. Either way the sender gets a clear
// 507, the offset is what reached the disk, and the upload resumes once space
// is freed.
class DiskFull : public ::testing::TestWithParam<bool> {};

TEST_P(DiskFull, MidChunkThenResumes) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::TempDir dir;
  const std::string disk = dir.sub("disk");
  if (std::string why = SmallDisk::mount(disk, 8 << 20); !why.empty()) GTEST_SKIP() << why;
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  const bool reserveCheck = GetParam();
  ServerOptions opt;
  if (!reserveCheck) opt.tuneUploads = [](UploadsOptions& o) { o.diskSpace = nullptr; };
  test::TestServer srv(opt, [&](Config& c) { c.SaveDir = disk; });

  const std::string data = pattern(3 << 20);
  auto created = srv.guest("POST", "/api/uploads", R"({"name":"film.bin","size":3145728})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = str(obj(created.body), "id");
  const std::string part = disk + "/." + id + ".wfpart";

  GuestStream s(srv.port());
  ASSERT_TRUE(s.ok());
  s.send(chunkHead(id, 0, data.size(), srv.token()) + data.substr(0, 1 << 20));
  ASSERT_TRUE(eventually([&] { return sizeOf(part) == (1 << 20); }, 10s));
  fillDisk(disk + "/other-program.bin");
  std::thread rest([&] { s.send(data.substr(1 << 20)); });
  test::RawResponse full = s.read();
  s.cut();
  rest.join();
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, R"({"error":"Không đủ dung lượng trống trên máy tính để nhận tệp này"})");

  auto status = srv.guest("GET", "/api/uploads/" + id);
  auto st = obj(status.body);
  const int64_t offset = num(st, "offset");
  EXPECT_EQ(offset, sizeOf(part)) << status.body;
  EXPECT_GE(offset, 1 << 20);
  EXPECT_LT(offset, 3 << 20);
  ASSERT_GT(offset, 0);
  // Compared as a flag: a failure must not print megabytes.
  EXPECT_TRUE(slurp(part) == data.substr(0, static_cast<size_t>(offset)));

  std::filesystem::remove(disk + "/other-program.bin");
  auto done = srv.guest("POST", "/api/uploads/" + id + "?offset=" + std::to_string(offset),
                        data.substr(static_cast<size_t>(offset)));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(str(obj(done.body), "name"), "film.bin");
  EXPECT_TRUE(slurp(disk + "/film.bin") == data);
  EXPECT_EQ(sizeOf(part), -1);
}

INSTANTIATE_TEST_SUITE_P(ReserveOrWriteError, DiskFull, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reserve" : "WriteError"; });

// A large body asks the socket for large batches; its last bytes, and the
// next request on the same connection, still arrive on their own however few
// they are (a mark left above them would wait for bytes that never come).
TEST(ReceiveBatches, TheEndOfABodyAndTheNextRequestAreNeverHeldBack) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::TestServer srv;
  const std::string data = pattern((3 << 20) + 1000);
  auto created = srv.guest("POST", "/api/uploads",
                           "{\"name\":\"film.bin\",\"size\":" + std::to_string(data.size()) + "}");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = str(obj(created.body), "id");
  const std::string part = srv.saveDir() + "/." + id + ".wfpart";

  GuestStream s(srv.port());
  ASSERT_TRUE(s.ok());
  // All but the last 100 bytes, taken in while the sender waits.
  const size_t most = data.size() - 100;
  s.send(chunkHead(id, 0, data.size(), srv.token()) + data.substr(0, most));
  ASSERT_TRUE(eventually([&] { return sizeOf(part) == static_cast<int64_t>(most); }, 10s)) << sizeOf(part);
  s.send(data.substr(most));
  test::RawResponse done = s.read();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(str(obj(done.body), "sha256"), sha256Hex(data));
  // A small request on the same connection.
  s.send("GET /api/uploads/" + id + "?k=" + srv.token() +
         "&client=guest-0001 HTTP/1.1\r\nHost: " + test::kGuestTarget + "\r\n\r\n");
  test::RawResponse status = s.read();
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(slurp(srv.saveDir() + "/film.bin") == data);
}

// The real core stopped in the middle of a chunk (killed, or asked to stop)
// and started again: no half file under a real name, its state files still
// read, and the guest's next create of the same file continues from the
// bytes on disk to a byte-identical file with its digest.
class Restart : public ::testing::TestWithParam<int> {};

// The folders and port of a real core child, and its start.
struct ChildCore {
  test::TempDir dir;
  const std::string save = dir.sub("save");
  const std::string state = dir.sub("state");
  const int port = test::freePort();
  const std::map<std::string, std::string> env = {
      {"WF_CONFIG_DIR", state}, {"WF_SAVE_DIR", save},       {"WF_PORT", std::to_string(port)},
      {"WF_NO_OPEN", "1"},      {"WF_NO_WINDOW", "1"},       {"WF_NO_NOTIFY", "1"},
      {"WF_NO_BONJOUR", "1"},   {"AVAHI_COMPAT_NOWARN", "1"}};
  // A core on them that said it is ready, or null.
  std::unique_ptr<test::Child> start() const {
    auto c = std::make_unique<test::Child>(std::vector<std::string>{"-shell"}, env);
    if (c->readLine().find("\"ready\"") == std::string::npos) {
      ADD_FAILURE() << c->err();
      return nullptr;
    }
    return c;
  }
  std::string token() const { return str(obj(slurp(state + "/config.json")), "token"); }
};

TEST_P(Restart, MidUploadResumesFromTheDisk) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  const ChildCore core;
  const std::string& save = core.save;
  const std::string& state = core.state;
  const int port = core.port;
  const std::map<std::string, std::string>& env = core.env;

  auto first = core.start();
  ASSERT_TRUE(first);
  const std::string token = core.token();
  ASSERT_FALSE(token.empty());
  auto guest = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    return test::rawExchange(test::kGuestTarget, port,
                             method + " " + path + sep + "k=" + token +
                                 "&client=guest-0001 HTTP/1.1\r\nHost: " + test::kGuestTarget +
                                 "\r\nX-WF-Client: t\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body,
                             test::kGuestSource);
  };

  // One file arrives whole first, so there is history to keep.
  std::string small = str(obj(guest("POST", "/api/uploads", R"({"name":"notes.txt","size":5})").body), "id");
  ASSERT_EQ(guest("POST", "/api/uploads/" + small + "?offset=0", "hello").status, 200);
  ASSERT_TRUE(eventually(
      [&] { return slurp(state + "/received.json").find("notes.txt") != std::string::npos; }, 10s));

  // Then a large one, stopped while its bytes stream in.
  const std::string data = pattern(16 << 20);
  const std::string create = R"({"name":"film.bin","size":16777216,"key":"film-1"})";
  std::string big = str(obj(guest("POST", "/api/uploads", create).body), "id");
  ASSERT_FALSE(big.empty());
  const std::string part = save + "/." + big + ".wfpart";
  {
    GuestStream s(port);
    s.send(chunkHead(big, 0, data.size(), token) + data.substr(0, 6 << 20));
    ASSERT_TRUE(eventually([&] { return sizeOf(part) >= (2 << 20); }, 10s));
    first->signal(GetParam());
    first->wait();
    first.reset();
  }
  const int64_t onDisk = sizeOf(part);
  ASSERT_GE(onDisk, 2 << 20);
  EXPECT_EQ(visible(save), std::set<std::string>{"notes.txt"});
  // A partial file that no upload claims is still cleaned at start.
  const std::string orphan = save + "/.0123456789abcdef01234567.wfpart";
  { std::ofstream(orphan) << "left over"; }

  test::Child second({"-shell"}, env);
  ASSERT_NE(second.readLine().find("\"ready\""), std::string::npos) << second.err();
  EXPECT_TRUE(eventually([&] { return sizeOf(orphan) < 0; }, 10s));
  EXPECT_EQ(sizeOf(part), onDisk);
  EXPECT_EQ(slurp(save + "/notes.txt"), "hello");
  json::object cfg = obj(slurp(state + "/config.json"));
  EXPECT_EQ(str(cfg, "token"), token);

  // The guest's page creates the upload again and continues from the disk.
  json::object again = obj(guest("POST", "/api/uploads", create).body);
  EXPECT_EQ(str(again, "id"), big);
  const int64_t offset = num(again, "offset");
  EXPECT_EQ(offset, onDisk);
  test::RawResponse last = guest("POST", "/api/uploads/" + big + "?offset=" + std::to_string(offset),
                                 data.substr(static_cast<size_t>(offset)));
  ASSERT_EQ(last.status, 200) << last.body;
  json::object done = obj(last.body);
  EXPECT_EQ(str(done, "sha256"), sha256Hex(data));
  EXPECT_EQ(slurp(save + "/film.bin"), data);
  auto all = [&] {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(save)) names.insert(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(all(), (std::set<std::string>{"notes.txt", "film.bin"}));

  // Both files are in the history, each with its digest (saved with the
  // next group, a moment after the answer).
  ASSERT_TRUE(
      eventually([&] { return slurp(state + "/received.json").find("film.bin") != std::string::npos; }, 10s));
  auto history = parseJSON(slurp(state + "/received.json"));
  ASSERT_TRUE(history.ok());
  std::string h = marshal(*history);
  EXPECT_NE(h.find(R"("name":"film.bin")"), std::string::npos);
  EXPECT_NE(h.find(R"("sha256":")" + sha256Hex(data) + "\""), std::string::npos);
  EXPECT_NE(h.find(R"("sha256":")" + sha256Hex("hello") + "\""), std::string::npos);
  EXPECT_EQ(guest("GET", "/api/uploads", "").body, "[]");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(KilledOrStopped, Restart, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "Killed" : "Stopped"; });

// A burst of small files from three guest connections at once, the core
// killed with SIGKILL in its middle and started again: every file answered
// "done" is there whole under the name the answer gave, no file under a real
// name is short, and neither the history nor the upload journal names a file
// that is missing or short.
TEST(KilledDuringABurst, KeepsEveryAnsweredFileAndNamesNothingMissing) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  const ChildCore core;
  const std::string& save = core.save;
  const std::string& state = core.state;
  const int port = core.port;
  auto first = core.start();
  ASSERT_TRUE(first);
  const std::string token = core.token();

  constexpr size_t kSize = 16 << 10;
  // Each file's bytes tell which file it is.
  auto content = [&](const std::string& name) {
    std::string c = pattern(kSize);
    c.replace(0, name.size(), name);
    return c;
  };
  std::mutex mu;
  std::map<std::string, std::string> answered;  // final name -> the bytes sent
  std::atomic<int> done{0};
  auto sender = [&](int t) {
    GuestStream s(port);
    if (!s.ok()) return;
    const std::string client = "guest-000" + std::to_string(t);
    for (int i = 0;; ++i) {
      const std::string name = "b" + std::to_string(t) + "-" + std::to_string(i) + ".bin";
      const std::string create =
          "{\"name\":\"" + name + "\",\"size\":" + std::to_string(kSize) + ",\"key\":\"" + name + "\"}";
      s.send("POST /api/uploads?k=" + token + "&client=" + client +
             " HTTP/1.1\r\nHost: " + test::kGuestTarget +
             "\r\nX-WF-Client: t\r\nContent-Length: " + std::to_string(create.size()) + "\r\n\r\n" + create);
      test::RawResponse made = s.read();
      if (made.status != 200) return;
      const std::string id = str(obj(made.body), "id");
      const std::string bytes = content(name);
      s.send(chunkHead(id, 0, bytes.size(), token, client) + bytes);
      test::RawResponse r = s.read();
      if (r.status != 200) return;
      json::object st = obj(r.body);
      if (!st.contains("done") || !st.at("done").as_bool()) return;
      std::lock_guard lock(mu);
      answered[str(st, "name")] = bytes;
      ++done;
    }
  };
  std::vector<std::thread> senders;
  for (int t = 1; t <= 3; ++t) senders.emplace_back(sender, t);
  ASSERT_TRUE(eventually([&] { return done >= 60; }, 30s));
  first->signal(SIGKILL);
  first->wait();
  first.reset();
  for (auto& th : senders) th.join();

  auto second = core.start();
  ASSERT_TRUE(second);
  for (const auto& [name, bytes] : answered)
    EXPECT_TRUE(slurp(save + "/" + name) == bytes) << "answered done, then lost or changed: " << name;
  for (const std::string& name : visible(save)) {
    std::string base = name.substr(0, name.find(" ("));
    if (!base.ends_with(".bin")) base = base + ".bin";
    EXPECT_TRUE(slurp(save + "/" + name) == content(base)) << "short or torn under a real name: " << name;
  }

  // Every answered file is listed once the start has listed what the cut
  // left unlisted; every entry names a whole file.
  EXPECT_TRUE(eventually(
      [&] {
        std::string h = slurp(state + "/received.json");
        for (const auto& [name, bytes] : answered)
          if (h.find("\"name\":\"" + name + "\"") == std::string::npos) return false;
        return true;
      },
      10s));
  auto history = parseJSON(slurp(state + "/received.json"));
  ASSERT_TRUE(history.ok() && history->is_array());
  std::set<std::string> listed;
  for (const auto& v : history->as_array()) {
    const json::object& e = v.as_object();
    const std::string path = str(e, "path");
    EXPECT_TRUE(listed.insert(path).second) << "listed twice: " << path;
    EXPECT_EQ(sizeOf(path), num(e, "size")) << path;
    EXPECT_EQ(sha256Hex(slurp(path)), str(e, "sha256")) << path;
  }
  // The journal as the new start wrote it: every placed file is whole.
  Result<AppendJournal::Contents> journal = AppendJournal::read(state + "/uploads.json");
  ASSERT_TRUE(journal.ok());
  std::vector<json::object> entries = journal->records;
  for (const auto& v : journal->snapshot)
    if (v.is_object()) entries.push_back(v.as_object());
  for (const json::object& e : entries) {
    if (!e.contains("placed")) continue;
    const json::object& placed = e.at("placed").as_object();
    EXPECT_EQ(sizeOf(str(placed, "path")), num(placed, "saved")) << str(placed, "path");
  }
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

}  // namespace
}  // namespace wf
