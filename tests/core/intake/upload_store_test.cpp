#include "core/intake/upload_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/digest.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/net/fd_flags.h"
#include "core/net/server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::TempDir;

using test::slurp;

// Uses lstat, so a dangling symlink counts as present; any failure of the call reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns -1 when stat fails, which keeps a missing file apart from an empty one, whose size is 0.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The same seed gives the same bytes on every run, so a test can rebuild or compare contents
// exactly. Tests use different seeds where stale bytes must be told from new ones.
std::string pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The store works on other threads.
using test::eventually;

// Body of declared length read straight from the connection's socket.
class SocketBody : public net::BodySource {
 public:
  // Keeps a reference to the socket, so the connection that owns it must outlive the body.
  SocketBody(net::Socket& s, int64_t length) : s_(s), remaining_(length) {}
  net::IoResult read(char* buf, size_t n) override {
    // A spent or negative length returns an empty result without touching the socket, which would
    // otherwise block waiting for bytes nobody sends.
    if (remaining_ <= 0 || n == 0) return {};
    // Capping the read at what remains leaves bytes beyond the declared length in the socket.
    net::IoResult r =
        s_.readSome(buf, static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n))));
    // Only successful reads count, so a failed one leaves the remaining length as it was.
    if (r.ok()) remaining_ -= static_cast<int64_t>(r.n);
    return r;
  }

 private:
  net::Socket& s_;
  int64_t remaining_;
};

// One chunk request over a socket pair: the test plays the sender on the far
// end, the store reads through a real Connection (so it can be cut off).
class ChunkRequest {
 public:
  // declared < 0: no Content-Length.
  explicit ChunkRequest(int64_t declared) {
    // fds[0] goes to the Connection that the store reads from, while fds[1] stays with the test as
    // the sender's end.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Keeps the sockets out of child processes such as the one sha256sum() starts; an inherited
    // copy would hold the connection open.
    for (int fd : fds) net::setCloseOnExec(fd);
    peer_ = fds[1];
    conn_ = std::make_shared<net::Connection>(std::make_unique<net::Socket>(fds[0]));
    body_ = std::make_unique<SocketBody>(conn_->socket(), declared);
    req.method = "POST";
    req.contentLength = declared;
    req.conn = conn_;
    // A raw pointer into this object: the request may be used only while the ChunkRequest lives.
    req.body = body_.get();
  }
  ~ChunkRequest() {
    conn_->interrupt();  // unblocks a feeder whose reader went away
    // The join comes before the close because the feeder still uses peer_, and destroying a
    // joinable std::thread ends the process.
    if (feeder_.joinable()) feeder_.join();
    ::close(peer_);
  }
  // Sends data from a thread; with hangUp the sender then goes away.
  void feed(std::string data, bool hangUp = false) {
    // Waits for the earlier feed to finish, so two calls deliver their bytes in order. It blocks
    // while the earlier data neither fits the socket buffer nor gets read.
    if (feeder_.joinable()) feeder_.join();
    feeder_ = std::thread([this, data = std::move(data), hangUp] {
      size_t off = 0;
      while (off < data.size()) {
        // send may take only part of the data, so the loop goes on from off until all is sent.
        ssize_t w = ::send(peer_, data.data() + off, data.size() - off, wf::net::kSendFlags);
        if (w < 0 && errno == EINTR) continue;
        // The reader is gone or the connection was cut: the thread just ends, and hangUp has no
        // effect.
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      // Closes only the sending direction, so the reader meets the end of the stream after the
      // bytes already sent. The descriptor itself stays open until the destructor.
      if (hangUp) ::shutdown(peer_, SHUT_WR);
    });
  }
  net::Request req;

 private:
  int peer_ = -1;
  std::shared_ptr<net::Connection> conn_;
  std::unique_ptr<SocketBody> body_;
  std::thread feeder_;
};

// What the hooks saw. They lock mu because they can run on a thread other than the test's.
struct Events {
  std::mutex mu;
  int progress = 0, paused = 0, complete = 0;
  std::vector<std::string> cancelled;  // reasons
  // Stays -1 until the first progress report.
  int64_t lastReceived = -1;
};

class UploadsTest : public ::testing::Test {
 protected:
  UploadsOptions options() {
    UploadsOptions o;
    o.clock = &clock_;
    o.readIdle = 10s;  // long enough that only preemption or cancel can end a stalled read in time
    o.diskSpace = nullptr;
    o.spaceCheckEvery = int64_t{64} * 1024;  // the reserve tests change the free space mid-chunk
    return o;
  }
  uploadHooks hooks() {
    uploadHooks h;
    h.onProgress = [this](const UploadPtr&, int64_t received) {
      std::function<void()> once;
      {
        std::lock_guard l(ev_.mu);
        ++ev_.progress;
        ev_.lastReceived = received;
        once = std::exchange(onProgress_, nullptr);
      }
      if (once) once();
    };
    h.onPaused = [this](const UploadPtr&) {
      std::lock_guard l(ev_.mu);
      ++ev_.paused;
    };
    h.onComplete = [this](const UploadPtr& up) {
      // The store mutex is free while hooks run.
      EXPECT_TRUE(store().status(up).done);
      std::lock_guard l(ev_.mu);
      ++ev_.complete;
    };
    h.onCancel = [this](const UploadPtr&, const std::string& reason) {
      std::lock_guard l(ev_.mu);
      ev_.cancelled.push_back(reason);
    };
    return h;
  }
  Uploads& store() {
    if (!store_) store_ = std::make_unique<Uploads>(hooks(), options());
    return *store_;
  }
  UploadPtr create(const std::string& name, int64_t size, const std::string& key = "k",
                   const std::string& owner = "guest:a") {
    Result<UploadPtr> r = store().init(owner, key, dir_.path(), name, "Phone", static_cast<double>(size), 0);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : nullptr;
  }
  Result<UploadStatus> send(const UploadPtr& up, double offset, const std::string& data) {
    ChunkRequest c(static_cast<int64_t>(data.size()));
    c.feed(data);
    return store().writeChunk(up, c.req, offset);
  }

  TempDir dir_;
  test::FakeClock clock_;
  Events ev_;
  std::function<void()> onProgress_;
  // Declared last and so destroyed first among these members: the store's hooks and clock pointer
  // still refer to the ones above.
  std::unique_ptr<Uploads> store_;
};

TEST_F(UploadsTest, StatusJsonHasSavedOnlyWhenDone) {
  UploadStatus s{"abc", "a.txt", 10, 4, false, 0, ""};
  // The comparison is on the full text, so the order of the keys is pinned as well as their
  // values.
  EXPECT_EQ(marshal(s.toJson()), R"({"id":"abc","name":"a.txt","size":10,"offset":4,"done":false})");
  s = {"abc", "a (1).txt", 10, 10, true, 10, ""};
  EXPECT_EQ(marshal(s.toJson()),
            R"({"id":"abc","name":"a (1).txt","size":10,"offset":10,"done":true,"saved":10})");
}

TEST_F(UploadsTest, DroppedHalfwayResumesFromBytesOnDisk) {
  const std::string data = pattern(1'000'003, 1);  // several buffers' worth
  UploadPtr up = create("movie.mp4", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->ID.size(), 24u);
  // The partial file lies in the destination directory under a hidden name made from the ID.
  EXPECT_EQ(up->partPath, dir_.sub("." + up->ID + ".wfpart"));

  {
    ChunkRequest c(static_cast<int64_t>(data.size()));
    // The request declares 1,000,003 bytes but the sender leaves after 600,000, so the body ends
    // 400,003 bytes short and counts as a disconnect.
    c.feed(data.substr(0, 600'000), /*hangUp=*/true);
    Result<UploadStatus> r = store().writeChunk(up, c.req, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().disconnected);
  }
  UploadStatus mid = store().status(up);
  EXPECT_EQ(mid.offset, 600'000);
  EXPECT_EQ(sizeOf(up->partPath), 600'000);
  EXPECT_FALSE(mid.done);
  EXPECT_EQ(ev_.paused, 1);
  EXPECT_EQ(store().pendingFor("guest:a").size(), 1u);

  // Sends the remaining 400,003 bytes from the offset the store reported, as a resuming sender
  // would.
  Result<UploadStatus> r = send(up, static_cast<double>(mid.offset), data.substr(600'000));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->name, "movie.mp4");
  EXPECT_EQ(r->offset, static_cast<int64_t>(data.size()));
  EXPECT_EQ(r->saved, static_cast<int64_t>(data.size()));
  EXPECT_EQ(slurp(dir_.sub("movie.mp4")), data);
  EXPECT_FALSE(exists(up->partPath));
  EXPECT_EQ(ev_.complete, 1);
  // Progress counts from the start of the file, and with the clock standing
  // still only the first piece of each request is reported.
  EXPECT_GT(ev_.lastReceived, 600'000);
  EXPECT_EQ(ev_.progress, 2);
  EXPECT_TRUE(store().pendingFor("guest:a").empty());
  ASSERT_TRUE(store().result(up));
  EXPECT_EQ(store().result(up)->path, dir_.sub("movie.mp4"));
}

TEST_F(UploadsTest, RewindToZeroRewritesTheFile) {
  const std::string first = pattern(700'000, 2), second = pattern(900'000, 3);
  UploadPtr up = create("a.bin", 900'000);
  ASSERT_TRUE(send(up, 0, first).ok());
  EXPECT_EQ(store().status(up).offset, 700'000);
  // Offset 0 is accepted although 700,000 bytes are on disk. The 900,000 new bytes must replace
  // all of them, which the comparison with the second pattern shows.
  Result<UploadStatus> r = send(up, 0, second);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->done);
  EXPECT_EQ(slurp(dir_.sub("a.bin")), second);
}

TEST_F(UploadsTest, RefusedChunksLeaveFileAndOffsetAlone) {
  const std::string head = pattern(1000, 4);
  UploadPtr up = create("a.bin", 2000);
  ASSERT_TRUE(send(up, 0, head).ok());

  // A 409 carries the true offset so that the sender can resynchronise; the 400 and 411 answers
  // carry none, as moving to another offset would not help.
  struct Case {
    const char* what;
    double offset;
    int64_t declared;
    int status;
    bool carriesOffset;
  };
  // The upload is 2000 bytes with 1000 on disk, so 1000 + 1001 and 0 + 2001 both end one byte past
  // the size. NaN needs its own case because every ordered comparison with it is false, so a plain
  // range check lets it through.
  const Case cases[] = {
      {"beyond the bytes on disk", 1001, 10, 409, true},
      {"negative", -1, 10, 409, true},
      {"fractional", 10.5, 10, 409, true},
      {"not a number", std::nan(""), 10, 409, true},
      {"past 2^53", 9007199254740992.0, 10, 409, true},
      {"past the declared size", 1000, 1001, 400, false},
      {"rewind past the declared size", 0, 2001, 400, false},
      {"no Content-Length", 0, -1, 411, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing is fed: the refusal has to come before the body is read, since a read would wait on
    // a silent socket.
    ChunkRequest req(c.declared);
    Result<UploadStatus> r = store().writeChunk(up, req.req, c.offset);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    if (c.carriesOffset) {
      EXPECT_EQ(r.error().message, "Lệch vị trí, hãy đồng bộ lại");
      EXPECT_EQ(r.error().offset, 1000);
    } else {
      EXPECT_FALSE(r.error().offset);
    }
    // The cases share one upload, so a refusal that changed the offset or the file would show at
    // once, with what naming the case.
    EXPECT_EQ(store().status(up).offset, 1000);
    EXPECT_EQ(slurp(up->partPath), head);
  }
}

TEST_F(UploadsTest, SecondWriterPreemptsAStalledOne) {
  const std::string data = pattern(500'000, 5);
  UploadPtr up = create("a.bin", 500'000);

  ChunkRequest stalled(500'000);
  stalled.feed(data.substr(0, 200'000));  // then nothing more, connection kept open
  // Runs on its own thread because the call blocks until the writer is cut. The future is declared
  // after the objects it refers to, and its destructor waits, so they outlive the call.
  auto first = std::async(std::launch::async, [&] { return store().writeChunk(up, stalled.req, 0); });
  // With 200,000 bytes on disk and no more coming, the first writer is known to be waiting in a
  // read.
  ASSERT_TRUE(eventually([&] { return sizeOf(up->partPath) == 200'000; }));

  auto t0 = std::chrono::steady_clock::now();
  Result<UploadStatus> second = send(up, 200'000, data.substr(200'000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // did not wait for the 10 s idle limit
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second->done);

  Result<UploadStatus> r = first.get();
  ASSERT_FALSE(r.ok());
  // The preempted writer gets the same kind of error as one whose sender dropped, not a conflict.
  EXPECT_TRUE(r.error().disconnected);
  EXPECT_EQ(slurp(dir_.sub("a.bin")), data);
}

TEST_F(UploadsTest, SecondWriterChecksItsOffsetAfterTheFirstLetsGo) {
  // The preempted writer records what reached the disk; a second writer that
  // assumed more gets the conflict with the real figure.
  const std::string data = pattern(500'000, 6);
  UploadPtr up = create("a.bin", 500'000);
  ChunkRequest stalled(500'000);
  stalled.feed(data.substr(0, 100'000));
  auto first = std::async(std::launch::async, [&] { return store().writeChunk(up, stalled.req, 0); });
  ASSERT_TRUE(eventually([&] { return sizeOf(up->partPath) == 100'000; }));

  // Claims to continue at 300,000 while only 100,000 bytes arrived. It still preempts the first
  // writer, but is then refused with 409 and offset 100,000.
  ChunkRequest ahead(10);
  Result<UploadStatus> r = store().writeChunk(up, ahead.req, 300'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().offset, 100'000);
  EXPECT_TRUE(first.get().error().disconnected);
}

TEST_F(UploadsTest, InitResumesOnlyTheSameOwnerKeyAndSize) {
  UploadPtr up = create("a.bin", 5000, "fp");
  ASSERT_TRUE(send(up, 0, pattern(3000, 7)).ok());

  clock_.advance(1h);
  // Owner, key and size match, while directory, name, device and time differ; the pointer
  // comparison below proves that the existing record came back.
  Result<UploadPtr> again =
      store().init("guest:a", "fp", dir_.sub("elsewhere"), "other.bin", "Tablet", 5000, 123);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, up);
  EXPECT_EQ(store().status(*again).offset, 3000);
  EXPECT_EQ((*again)->Name, "a.bin");  // nothing of the new request is taken over

  EXPECT_NE(create("a.bin", 5001, "fp"), up);                       // other size
  EXPECT_NE(create("a.bin", 5000, "fp", "guest:b"), up);            // other owner
  EXPECT_NE(create("a.bin", 5000, ""), create("a.bin", 5000, ""));  // no key: never resumed
}

TEST_F(UploadsTest, SameKeyAfterCompletionMakesANumberedCopy) {
  const std::string one = pattern(4000, 8), two = pattern(4000, 9);
  UploadPtr first = create("photo.jpg", 4000, "fp");
  ASSERT_TRUE(send(first, 0, one).ok());
  // A finished upload is no longer resumed by its key, so this is a new record starting at 0. The
  // name taken by the first file gets a number before its extension.
  UploadPtr second = create("photo.jpg", 4000, "fp");
  ASSERT_NE(second, first);
  EXPECT_EQ(store().status(second).offset, 0);
  Result<UploadStatus> r = send(second, 0, two);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "photo (1).jpg");
  EXPECT_EQ(slurp(dir_.sub("photo.jpg")), one);
  EXPECT_EQ(slurp(dir_.sub("photo (1).jpg")), two);
}

TEST_F(UploadsTest, EmptyFileIsDoneInsideInit) {
  Result<UploadPtr> r = store().init("session:s", "index:0", dir_.sub("new/sub"), "empty.txt", "Mac", 0,
                                     1'600'000'000'123, nullptr, 3);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(ev_.complete, 1);
  UploadStatus s = store().status(*r);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.saved, 0);
  EXPECT_EQ((*r)->index, 3);
  const std::string path = dir_.sub("new/sub/empty.txt");
  EXPECT_EQ(sizeOf(path), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(statMtimeNs(st), 1'600'000'000'000'000'000 + (test::kFineFileTimes ? 123'000'000 : 0));
}

TEST_F(UploadsTest, InitRefusesBadSizes) {
  // Sizes arrive as doubles, so fractions, NaN and infinity are possible inputs. 2^53 is refused
  // too: from there on neighbouring integers are no longer all distinct as doubles.
  for (double size : {-1.0, 1.5, std::nan(""), 9007199254740992.0, double(INFINITY)}) {
    Result<UploadPtr> r = store().init("guest:a", "", dir_.path(), "a", "P", size, 0);
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "Kích thước tệp không hợp lệ");
  }
}

TEST_F(UploadsTest, ChunkForADoneUploadAnswersDoneAndIgnoresTheBody) {
  const std::string data = pattern(3000, 10);
  UploadPtr up = create("a.bin", 3000);
  ASSERT_TRUE(send(up, 0, data).ok());
  // A sender that missed the first answer may repeat the chunk. Different bytes are sent here so
  // that a second write would show in the file or as a numbered copy.
  Result<UploadStatus> r = send(up, 0, pattern(3000, 11));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->saved, 3000);
  EXPECT_EQ(slurp(dir_.sub("a.bin")), data);
  EXPECT_FALSE(exists(dir_.sub("a (1).bin")));
}

TEST_F(UploadsTest, CancelWhileStreamingCutsTheWriterAndDeletesAfterIt) {
  UploadPtr up = create("a.bin", 500'000);
  std::atomic<bool> partSurvivedCancel{false};
  onProgress_ = [&] {
    // The writer is inside the file: the deletion must wait for it.
    store().cancel(up, "Đã huỷ");
    // A deletion thread blocked on the writer shows nothing to wait for and
    // no clock drives it: give it time to delete if it wrongly could.
    std::this_thread::sleep_for(50ms);
    partSurvivedCancel = exists(up->partPath);
  };
  ChunkRequest c(500'000);
  c.feed(pattern(100'000, 12));  // then stalls
  auto t0 = std::chrono::steady_clock::now();
  Result<UploadStatus> r = store().writeChunk(up, c.req, 0);
  // Well under the 10 s idle limit, so it was the cancel that ended the stalled read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().disconnected);
  EXPECT_TRUE(partSurvivedCancel);

  // The file is removed on another thread, so its absence can be checked only after this wait.
  store().waitForDeletions();
  EXPECT_FALSE(exists(up->partPath));
  EXPECT_EQ(store().get(up->ID, "guest:a"), nullptr);
  EXPECT_EQ(ev_.cancelled, std::vector<std::string>{"Đã huỷ"});
  EXPECT_EQ(ev_.paused, 0);  // cancelled, not paused

  // A request that still holds the record learns it is gone.
  Result<UploadStatus> late = send(up, 0, "x");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().status, 404);
  EXPECT_EQ(late.error().message, "Phiên tải lên đã bị huỷ");

  store().cancel(up, "again");  // nothing for a cancelled upload
  EXPECT_EQ(ev_.cancelled.size(), 1u);
}

TEST_F(UploadsTest, LookupsCompareTheOwner) {
  // Both uploads use the key k, yet they stay separate because their owners differ.
  UploadPtr mine = create("a.bin", 10, "k", "guest:a");
  UploadPtr theirs = create("b.bin", 10, "k", "session:x");
  EXPECT_EQ(store().get(mine->ID, "guest:a"), mine);
  // A foreign owner gets the same answer as an unknown ID, so the lookup does not reveal that the
  // upload exists.
  EXPECT_EQ(store().get(mine->ID, "guest:b"), nullptr);
  EXPECT_EQ(store().get(mine->ID, "session:x"), nullptr);
  EXPECT_EQ(store().get("nope", "guest:a"), nullptr);
  std::vector<UploadStatus> pending = store().pendingFor("session:x");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, theirs->ID);
  EXPECT_TRUE(store().pendingFor("guest:zzz").empty());
}

TEST_F(UploadsTest, SweepExpiresIdleAndForgetsDone) {
  UploadPtr idle = create("idle.bin", 100, "i");
  ASSERT_TRUE(send(idle, 0, pattern(50, 13)).ok());
  UploadPtr done = create("done.bin", 10, "d");
  ASSERT_TRUE(send(done, 0, pattern(10, 14)).ok());

  // The finished upload is checked at 59 and then 61 minutes, on either side of the hour after
  // which its record is forgotten.
  clock_.advance(59min);
  store().sweep();
  EXPECT_EQ(store().get(done->ID, "guest:a"), done);
  clock_.advance(2min);
  store().sweep();
  EXPECT_EQ(store().get(done->ID, "guest:a"), nullptr);
  EXPECT_TRUE(exists(dir_.sub("done.bin")));  // the file stays

  clock_.advance(24h - 61min - 1min);  // 23 h 59 min idle
  store().sweep();
  EXPECT_EQ(store().get(idle->ID, "guest:a"), idle);
  // Total idle time is now 24 h 1 min, past the limit.
  clock_.advance(2min);
  store().sweep();
  EXPECT_EQ(store().get(idle->ID, "guest:a"), nullptr);
  EXPECT_EQ(ev_.cancelled, std::vector<std::string>{"Hết hạn sau 24 giờ không gửi tiếp"});
  store().waitForDeletions();
  EXPECT_FALSE(exists(idle->partPath));
}

TEST_F(UploadsTest, SweepSparesAnUploadWithAConnection) {
  UploadPtr up = create("a.bin", 1000);
  ChunkRequest c(1000);
  c.feed(pattern(10, 15));
  auto writer = std::async(std::launch::async, [&] { return store().writeChunk(up, c.req, 0); });
  ASSERT_TRUE(eventually([&] { return sizeOf(up->partPath) == 10; }));
  // Past the 24 hour limit, but the writer is still connected and waiting for its other 990 bytes,
  // so the sweep must pass it over.
  clock_.advance(25h);
  store().sweep();
  EXPECT_TRUE(ev_.cancelled.empty());
  c.feed(pattern(990, 16));
  EXPECT_TRUE(writer.get().ok());
}

TEST_F(UploadsTest, VanishedPartialCancelsTheUpload) {
  UploadPtr up = create("a.bin", 2000);
  ASSERT_TRUE(send(up, 0, pattern(1000, 17)).ok());
  // Removes the file between two chunks. The next one cannot continue at 1000, so the store
  // cancels the upload and gives the same reason to the sender and to the hook.
  ASSERT_EQ(::unlink(up->partPath.c_str()), 0);

  Result<UploadStatus> r = send(up, 1000, pattern(1000, 18));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(r.error().message, kReasonPartGone);
  EXPECT_EQ(ev_.cancelled, std::vector<std::string>{kReasonPartGone});
  EXPECT_EQ(store().get(up->ID, "guest:a"), nullptr);

  // The sender starts again and gets a fresh upload that completes.
  const std::string data = pattern(2000, 19);
  UploadPtr again = create("a.bin", 2000);
  ASSERT_NE(again, up);
  ASSERT_TRUE(send(again, 0, data).ok());
  EXPECT_EQ(slurp(dir_.sub("a.bin")), data);
}

TEST_F(UploadsTest, PartialDeletedMidStreamCancelsAtTheEnd) {
  UploadPtr up = create("a.bin", 400'000);
  // Writing to a file that was unlinked while open still succeeds on POSIX, so the loss shows only
  // when the finished file is about to be placed.
  onProgress_ = [&] { ::unlink(up->partPath.c_str()); };
  Result<UploadStatus> r = send(up, 0, pattern(400'000, 20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(ev_.cancelled, std::vector<std::string>{kReasonPartGone});
  EXPECT_FALSE(exists(dir_.sub("a.bin")));
}

// The digest of the placed file, from outside this process.
std::string sha256sum(const std::string& path) {
  std::string out(64, '\0');
  FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return "";
  // Reads just the 64 hex digits and leaves the file name the tool prints after them. If the
  // command fails, the result is shorter and matches no digest.
  size_t n = std::fread(out.data(), 1, out.size(), p);
  ::pclose(p);
  out.resize(n);
  return out;
}

// Every received file carries the SHA-256 of its bytes, however they came:
// in one piece, in several, over a rewind that threw away bytes the digest
// had already seen. Once a couple of MiB wait, the upload's helper thread
// hashes them and carries on across the next chunks; what it leaves catches
// up from the file.
TEST_F(UploadsTest, DigestOfEveryFileMatchesAReference) {
  struct Piece {
    int64_t offset;
    std::string bytes;
  };
  const std::string data = pattern(5'000'000, 3);
  std::string spoilt = data.substr(0, 3'000'000);
  // Inverts one byte in every 4096 from 2,000,000 on, so these bytes surely differ from data. A
  // digest that kept any of them after the rewind would be wrong.
  for (size_t i = 2'000'000; i < spoilt.size(); i += 4096) spoilt[i] = static_cast<char>(~spoilt[i]);
  struct Case {
    const char* name;
    std::string want;
    std::vector<Piece> pieces;
  } cases[] = {
      {"empty", "", {}},
      {"one chunk", data.substr(0, 100'000), {{0, data.substr(0, 100'000)}}},
      {"several chunks",
       data,
       {{0, data.substr(0, 1'000)},
        {1'000, data.substr(1'000, 3'499'000)},
        {3'500'000, data.substr(3'500'000)}}},
      {"a rewind behind what was hashed", data, {{0, spoilt}, {2'000'000, data.substr(2'000'000)}}},
      {"small chunks after a large one", data, {}},
  };
  // Makes one chunk of 2,500,000 bytes and then ten of 250,000. The index 4 below is the position
  // of the last case in the table, so a case added before it shifts it.
  for (int64_t at = 0; at < 5'000'000;) {
    int64_t len = at == 0 ? 2'500'000 : 250'000;
    cases[4].pieces.push_back({at, data.substr(static_cast<size_t>(at), static_cast<size_t>(len))});
    at += len;
  }
  int n = 0;
  for (const auto& c : cases) {
    // All cases use the key k, and several have the same size. Each upload is finished before the
    // next starts, so none is resumed. The empty one is already done here and has no pieces.
    UploadPtr up = create("f" + std::to_string(n++) + ".bin", static_cast<int64_t>(c.want.size()));
    for (const auto& p : c.pieces)
      ASSERT_TRUE(send(up, static_cast<double>(p.offset), p.bytes).ok()) << c.name;
    UploadStatus st = store().status(up);
    ASSERT_TRUE(st.done) << c.name;
    std::optional<UploadResult> res = store().result(up);
    ASSERT_TRUE(res);
    EXPECT_EQ(slurp(res->path), c.want) << c.name;
    // Compares with an outside program, so an error in the store's own hashing cannot confirm
    // itself.
    EXPECT_EQ(st.sha256, sha256sum(res->path)) << c.name;
    EXPECT_EQ(res->sha256, st.sha256) << c.name;
    EXPECT_TRUE(marshal(st.toJson()).ends_with(",\"sha256\":\"" + st.sha256 + "\"}")) << c.name;
  }
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A chunk that completes the file with the sender's digest is compared
// before the file is placed: other bytes send the upload back to 0.
TEST_F(UploadsTest, ADigestMismatchSendsTheUploadBackToZero) {
  const std::string data = pattern(300'000, 9);
  UploadPtr up = create("x.bin", static_cast<int64_t>(data.size()));
  // Sends the whole file as one chunk from 0, so the attempts differ only in the digest header.
  auto sendWithDigest = [&](const std::string& digest) {
    ChunkRequest c(static_cast<int64_t>(data.size()));
    c.req.headers.set(kDigestHeader, digest);
    c.feed(data);
    return store().writeChunk(up, c.req, 0);
  };
  Result<UploadStatus> wrong = sendWithDigest(sha256Hex("other bytes"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().status, 409);
  EXPECT_EQ(wrong.error().message, "Tệp nhận được khác tệp gửi đi, đang gửi lại");
  EXPECT_EQ(wrong.error().offset, std::optional<int64_t>(0));
  // Size 0 rather than -1: the partial file is emptied, not deleted, and the same upload can be
  // sent again.
  EXPECT_EQ(sizeOf(up->partPath), 0);
  EXPECT_EQ(store().status(up).offset, 0);
  EXPECT_FALSE(exists(dir_.sub("x.bin")));

  // Upper-case digits name the same digest; a value that is no digest is
  // ignored like a sender that sends none.
  std::string upper = sha256Hex(data);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Result<UploadStatus> right = sendWithDigest(upper);
  ASSERT_TRUE(right.ok()) << right.error().message;
  EXPECT_TRUE(right->done);
  EXPECT_EQ(right->sha256, sha256Hex(data));
  EXPECT_EQ(slurp(dir_.sub("x.bin")), data);

  UploadPtr loose = create("y.bin", 3, "k-y");
  ChunkRequest c(3);
  c.req.headers.set(kDigestHeader, "not-a-digest");
  c.feed("abc");
  ASSERT_TRUE(store().writeChunk(loose, c.req, 0).ok());
}

// The journal of unfinished uploads, across restarts of the store.
class UploadsJournalTest : public UploadsTest {
 protected:
  UploadsOptions journaled() {
    UploadsOptions o = options();
    o.journal = state_.sub("uploads.json");
    // The machine keeps running between the stops of these tests.
    o.bootId = [] { return "this boot"; };
    return o;
  }
  // A stop and a start of the process, as far as the store can tell.
  void restart() {
    store_.reset();
    store_ = std::make_unique<Uploads>(hooks(), journaled());
  }
  // The unfinished uploads that the journal on disk names, in id order: its
  // snapshot, then its records replayed.
  std::vector<std::string> journalIDs() {
    Result<AppendJournal::Contents> j = AppendJournal::read(state_.sub("uploads.json"));
    if (!j) return {"(unreadable)"};
    std::set<std::string> ids;
    for (const auto& e : j->snapshot) {
      const json::object& o = e.as_object();
      if (o.contains("id") && !o.contains("placed")) ids.insert(std::string(o.at("id").as_string()));
    }
    for (const auto& r : j->records) {
      std::string op(r.at("op").as_string());
      std::string id(r.at("id").as_string());
      if (op == "new") ids.insert(id);
      if (op == "end" || op == "placing") ids.erase(id);
    }
    return {ids.begin(), ids.end()};
  }

  TempDir state_;
};

TEST_F(UploadsJournalTest, UnfinishedUploadsSurviveARestart) {
  store_ = std::make_unique<Uploads>(hooks(), journaled());
  const std::string data = pattern(3'000'000, 5);
  UploadPtr film = create("film.bin", static_cast<int64_t>(data.size()));
  UploadPtr notes = create("notes.txt", 10, "k-notes");
  UploadPtr done = create("done.txt", 3, "k-done");
  ASSERT_TRUE(send(done, 0, "abc").ok());
  ASSERT_TRUE(send(film, 0, data.substr(0, 1'200'000)).ok());
  const std::string filmID = film->ID;
  const std::string notesPart = notes->partPath;
  std::vector<std::string> want = {filmID, notes->ID};
  film.reset();
  notes.reset();
  done.reset();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(journalIDs(), want);

  // Deleted while the process was down: that one does not come back.
  ::unlink(notesPart.c_str());
  restart();
  EXPECT_EQ(journalIDs(), std::vector<std::string>{filmID});
  EXPECT_EQ(store().pendingFor("guest:a").size(), 1u);
  EXPECT_EQ(store().partialNames(), std::vector<std::string>{"." + filmID + ".wfpart"});

  // The sender creates the same upload again and continues from the disk.
  UploadPtr again = create("film.bin", static_cast<int64_t>(data.size()));
  ASSERT_EQ(again->ID, filmID);
  EXPECT_EQ(store().status(again).offset, 1'200'000);
  Result<UploadStatus> st = send(again, 1'200'000, data.substr(1'200'000));
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(st->done);
  EXPECT_EQ(slurp(dir_.sub("film.bin")), data);
  EXPECT_EQ(st->sha256, sha256Hex(data));  // the restored bytes were read back once
  EXPECT_EQ(journalIDs(), std::vector<std::string>{});
}

TEST_F(UploadsJournalTest, IdleEntriesAndCorruptJournals) {
  store_ = std::make_unique<Uploads>(hooks(), journaled());
  UploadPtr stale = create("stale.bin", 100);
  ASSERT_TRUE(send(stale, 0, pattern(40, 1)).ok());
  const std::string part = stale->partPath;
  stale.reset();

  // Down for a day and a bit: dropped with its file, as the sweep would.
  clock_.advance(25h);
  restart();
  EXPECT_TRUE(store().pendingFor("guest:a").empty());
  EXPECT_FALSE(exists(part));
  EXPECT_EQ(journalIDs(), std::vector<std::string>{});

  // A journal that does not read is kept aside and nothing is restored.
  UploadPtr kept = create("kept.bin", 100);
  kept.reset();
  store_.reset();
  { std::ofstream(state_.sub("uploads.json")) << "[{\"id\": tru"; }
  restart();
  EXPECT_TRUE(store().pendingFor("guest:a").empty());
  std::string aside = state_.sub("uploads.json.bad-" + std::to_string(clock_.wallMs()));
  EXPECT_EQ(slurp(aside), "[{\"id\": tru");
  EXPECT_EQ(journalIDs(), std::vector<std::string>{});
}

class UploadsSpaceTest : public UploadsTest {
 protected:
  // A 100 MB volume (reserve 1 MB) with `free_` bytes left besides what the
  // partial files take.
  void useFakeDisk() {
    UploadsOptions o = options();
    // Counts the regular files directly in the directory as used space, so every byte the store
    // writes lowers the free figure just as on a real disk.
    o.diskSpace = [this](const std::string& dir) -> std::optional<DiskSpace> {
      int64_t used = 0;
      for (auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file()) used += static_cast<int64_t>(e.file_size());
      }
      return DiskSpace{free_.load() - used, 100'000'000};
    };
    store_ = std::make_unique<Uploads>(hooks(), o);
  }
  // Atomic because a test changes it while a writer on another thread asks for the free space.
  std::atomic<int64_t> free_{3'000'000};
};

TEST_F(UploadsSpaceTest, ReserveMath) {
  EXPECT_EQ(diskReserve(100'000'000), 1'000'000);
  // One percent of 4 TiB would be about 41 GiB, so the cap decides; for 100 MB, one percent is 1
  // MB.
  EXPECT_EQ(diskReserve(int64_t{4} << 40), int64_t{1} << 30);  // capped at 1 GiB
  std::optional<DiskSpace> real = statDiskSpace(dir_.path());
  ASSERT_TRUE(real);
  EXPECT_GT(real->total, 0);
  EXPECT_FALSE(statDiskSpace(dir_.sub("missing")));
}

TEST_F(UploadsSpaceTest, InitRefusesWhatWouldCrossTheReserve) {
  useFakeDisk();
  // 3,000,000 free less the 1,000,000 reserve leaves 2,000,000, so this size is one byte too many
  // and the one below fits exactly.
  Result<UploadPtr> r = store().init("guest:a", "k", dir_.path(), "big.bin", "P", 2'000'001, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 507);
  EXPECT_EQ(r.error().message, "Không đủ dung lượng trống trên máy tính để nhận tệp này");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // no partial file left
  EXPECT_TRUE(store().init("guest:a", "k", dir_.path(), "fits.bin", "P", 2'000'000, 0).ok());
}

TEST_F(UploadsSpaceTest, ChunkStopsAtTheReserveWithTheBytesOnDisk) {
  useFakeDisk();
  const std::string data = pattern(1'500'000, 21);
  UploadPtr up = create("a.bin", 1'500'000);

  // Another program fills the disk before the chunk: refused untouched.
  free_ = 2'000'000;
  ASSERT_TRUE(send(up, 0, data.substr(0, 500'000)).ok());
  // 2,000,000 less the 500,000 on disk leaves 1,500,000; another 1,000,000 would go below the
  // reserve, so the chunk is refused before it writes anything.
  Result<UploadStatus> refused = send(up, 500'000, data.substr(500'000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 507);
  EXPECT_EQ(sizeOf(up->partPath), 500'000);
  EXPECT_EQ(store().status(up).offset, 500'000);

  // ... and while it streams: it stops, keeping what reached the disk.
  free_ = 3'000'000;
  ChunkRequest c(1'000'000);
  c.feed(data.substr(500'000, 300'000));
  auto writer = std::async(std::launch::async, [&] { return store().writeChunk(up, c.req, 500'000); });
  ASSERT_TRUE(eventually([&] { return sizeOf(up->partPath) == 800'000; }));
  // With 800,000 bytes on disk this leaves 700,000, below the reserve. It is set before more data
  // is fed, so the writer meets the shortage at a later check within the same chunk.
  free_ = 1'500'000;
  c.feed(data.substr(800'000, 700'000));
  Result<UploadStatus> stopped = writer.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().status, 507);
  EXPECT_EQ(stopped.error().message, kNoSpace);
  // How far the writer gets before it notices is not fixed, so the test takes the size from the
  // disk and requires the offset and contents to agree with it.
  int64_t onDisk = sizeOf(up->partPath);
  EXPECT_EQ(store().status(up).offset, onDisk);
  EXPECT_EQ(slurp(up->partPath), data.substr(0, static_cast<size_t>(onDisk)));

  // Space freed: the sender continues from the offset and completes.
  free_ = 10'000'000;
  ASSERT_TRUE(send(up, static_cast<double>(onDisk), data.substr(static_cast<size_t>(onDisk))).ok());
  EXPECT_EQ(slurp(dir_.sub("a.bin")), data);
}

}  // namespace
}  // namespace wf
