// Power cuts at every step that a cut may separate from the next: what the
// disk keeps is only what was flushed (tests/support/power_cut.h), and the
// next start must still hold every promise made before the cut.
#include "tests/support/power_cut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "core/digest.h"
#include "core/fsutil.h"
#include "core/intake/history.h"
#include "core/intake/placement.h"
#include "core/intake/upload_store.h"
#include "core/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

std::string pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A request body from memory, read in small pieces; `at` runs once when
// that many bytes have been handed out.
class MemoryBody : public net::BodySource {
 public:
  MemoryBody(std::string data, int64_t at, std::function<void()> then)
      : data_(std::move(data)), at_(at), then_(std::move(then)) {}
  net::IoResult read(char* buf, size_t n) override {
    if (then_ && static_cast<int64_t>(pos_) >= at_) std::exchange(then_, nullptr)();
    size_t k = std::min({n, data_.size() - pos_, size_t{16} << 10});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, net::IoError::None};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  int64_t at_;
  std::function<void()> then_;
};

// One process's life: its history and upload store on the two folders.
struct Core {
  Core(const test::TempDir& state, const test::TempDir& save, const Clock& clock, const std::string& boot,
       const std::function<void()>& beforeListing = {}, const std::function<void()>& afterListing = {}) {
    // What the server does at start.
    removeAtomicLeftovers(state.path());
    history = LoadHistory(state.path());
    UploadsOptions o;
    o.clock = &clock;
    o.diskSpace = nullptr;
    o.journal = state.sub("uploads.json");
    o.flushWindow = 64 << 10;
    o.bootId = [boot] { return boot; };
    uploadHooks h;
    h.onComplete = [this, beforeListing, afterListing](const UploadPtr& up) {
      if (beforeListing) beforeListing();
      list(up);
      if (afterListing) afterListing();
    };
    uploads = std::make_unique<Uploads>(h, o);
    uploads->completeRestored([this](const UploadPtr& up) {
      if (!history->HasPath(uploads->result(up)->path)) list(up);
      history->Flush();
    });
    cleanPartials(save.path(), uploads->partialNames());
  }
  // The history's own saves first: their marks go to the store.
  ~Core() { history->Flush(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // As the server lists a finished file: saved with the next group, and
  // only then marked in the journal.
  void list(const UploadPtr& up) {
    std::optional<UploadResult> r = uploads->result(up);
    Entry e;
    e.id = up->ID.substr(0, 16);
    e.name = r->name;
    e.path = r->path;
    e.size = r->size;
    e.sha256 = r->sha256;
    history->AddSoon(e, [this, up] { uploads->listed(up); });
  }
  Result<UploadStatus> send(const UploadPtr& up, int64_t offset, const std::string& bytes,
                            int64_t cutAfter = -1, std::function<void()> cut = {}) {
    MemoryBody body(bytes, cutAfter, std::move(cut));
    net::Request req;
    req.method = "POST";
    req.contentLength = static_cast<int64_t>(bytes.size());
    req.body = &body;
    return uploads->writeChunk(up, req, static_cast<double>(offset));
  }

  std::unique_ptr<History> history;
  std::unique_ptr<Uploads> uploads;
};

enum class Moment {
  InChunk,
  AfterChunk,
  FlushedNotJournaled,
  RenamedNotSynced,
  PlacedNotListed,
  ListedNotSaved,
  ConfigSave
};

struct CutCase {
  const char* name;
  Moment moment;
};

class PowerCutTest : public ::testing::TestWithParam<std::tuple<CutCase, unsigned>> {};

TEST_P(PowerCutTest, EveryPromiseHoldsAfterTheCut) {
  const CutCase cc = std::get<0>(GetParam());
  const unsigned seed = std::get<1>(GetParam());
  test::TempDir state, save;
  test::FakeClock clock;
  const std::string config = state.sub("config.json");
  ASSERT_TRUE(writeFileAtomic(config, R"({"name":"v1"})", 0600).ok());

  const std::string small = pattern(100'000, seed);
  const std::string big = pattern(600'000, seed + 1);
  constexpr int64_t kChunk = 200'000;
  std::string bigID, smallID;
  bool bigDone = false;  // the sender heard "done" before the cut
  bool v2Answered = false;
  {
    test::PowerCut power({state.path(), save.path()}, seed);
    auto core = std::make_unique<Core>(
        state, save, clock, "boot-1",
        [&] {
          if (cc.moment == Moment::PlacedNotListed && bigDone == false && !bigID.empty()) power.cut();
        },
        [&] {
          // The entry is queued for the history's next save, which the cut
          // comes before; the small file's save may have run or not.
          if (cc.moment == Moment::ListedNotSaved && !bigID.empty()) power.cut();
        });
    // Finished before anything goes wrong.
    Result<UploadPtr> a =
        core->uploads->init("guest:a", "k-small", save.path(), "small.bin", "Phone", 100'000, 0);
    ASSERT_TRUE(a.ok());
    smallID = (*a)->ID;
    ASSERT_TRUE(core->send(*a, 0, small)->done);

    Result<UploadPtr> b =
        core->uploads->init("guest:a", "k-big", save.path(), "big.bin", "Phone", 600'000, 0);
    ASSERT_TRUE(b.ok());
    UploadPtr up = *b;
    bigID = up->ID;
    if (cc.moment == Moment::FlushedNotJournaled) power.cutAt("upload:flushed");
    if (cc.moment == Moment::RenamedNotSynced) power.cutAt("place:renamed");
    for (int64_t off = 0; off < 600'000; off += kChunk) {
      std::function<void()> midway;
      if (cc.moment == Moment::InChunk && off == kChunk) midway = [&] { power.cut(); };
      Result<UploadStatus> st =
          core->send(up, off, big.substr(static_cast<size_t>(off), kChunk), 70'000, midway);
      ASSERT_TRUE(st.ok()) << st.error().message;
      if (!power.happened()) bigDone = st->done;
      if (off == kChunk && cc.moment == Moment::AfterChunk) power.cut();
      if (off == kChunk && cc.moment == Moment::ConfigSave) {
        power.cutAt("atomic-write:renaming");
        ASSERT_TRUE(writeFileAtomic(config, R"({"name":"v2"})", 0600).ok());
        v2Answered = !power.happened();
      }
    }
    if (!power.happened()) power.cut();
    ASSERT_TRUE(power.happened());
    core.reset();
    power.apply();
  }

  // The next start, after the machine came back.
  clock.advance(1min);
  Core core(state, save, clock, "boot-2");
  UploadPtr a = core.uploads->get(smallID, "guest:a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(core.uploads->status(a).done) << "a finished upload is remembered";
  UploadPtr b = core.uploads->get(bigID, "guest:a");
  ASSERT_TRUE(b) << "an answered creation survives";
  UploadStatus st = core.uploads->status(b);
  // Renamed into place before the cut: the sender, who never heard the
  // answer, asks and hears "done" (no second copy).
  if (bigDone || cc.moment == Moment::RenamedNotSynced || cc.moment == Moment::PlacedNotListed ||
      cc.moment == Moment::ListedNotSaved) {
    EXPECT_TRUE(st.done);
  }
  if (!st.done) {
    // The sender goes on from where the core says.
    Result<UploadStatus> rest = core.send(b, st.offset, big.substr(static_cast<size_t>(st.offset)));
    ASSERT_TRUE(rest.ok()) << rest.error().message;
    ASSERT_TRUE(rest->done);
    st = *rest;
  }
  EXPECT_EQ(st.sha256, sha256Hex(big));

  // Each file once, whole, and listed; nothing listed that is not there.
  std::set<std::string> names = save.names();
  EXPECT_EQ(names, (std::set<std::string>{"big.bin", "small.bin"}));
  EXPECT_EQ(test::slurp(save.sub("small.bin")), small);
  EXPECT_EQ(test::slurp(save.sub("big.bin")), big);
  std::set<std::string> listed;
  for (const Entry& e : core.history->All()) {
    EXPECT_TRUE(listed.insert(e.path).second) << "listed twice: " << e.path;
    struct stat sst {};
    EXPECT_EQ(::stat(e.path.c_str(), &sst), 0) << e.path;
  }
  EXPECT_EQ(listed, (std::set<std::string>{save.sub("big.bin"), save.sub("small.bin")}));

  // The configuration: the last answered save, or the one the cut stopped.
  std::string cfg = test::slurp(config);
  if (v2Answered) {
    EXPECT_EQ(cfg, R"({"name":"v2"})");
  } else {
    EXPECT_TRUE(cfg == R"({"name":"v1"})" || cfg == R"({"name":"v2"})") << cfg;
  }
  for (const std::string& n : state.names()) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

const CutCase kCuts[] = {
    {"InAChunk", Moment::InChunk},
    {"AfterAChunkBeforeItsFlush", Moment::AfterChunk},
    {"BetweenFlushAndJournal", Moment::FlushedNotJournaled},
    {"BetweenRenameAndFolderFlush", Moment::RenamedNotSynced},
    {"BetweenPlacementAndHistory", Moment::PlacedNotListed},
    {"BeforeTheHistorysGroupedSave", Moment::ListedNotSaved},
    {"DuringAConfigSave", Moment::ConfigSave},
};

INSTANTIATE_TEST_SUITE_P(CutPoints, PowerCutTest,
                         ::testing::Combine(::testing::ValuesIn(kCuts), ::testing::Values(1u, 2u, 3u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The journal after many creations: its size follows the uploads open, not
// how many came before, and a start finds exactly the open ones.
TEST(UploadJournalTest, StaysSmallAndExactOverManyCreations) {
  test::TempDir state, save;
  test::FakeClock clock;
  UploadsOptions o;
  o.clock = &clock;
  o.diskSpace = nullptr;
  o.journal = state.sub("uploads.json");
  std::set<std::string> open;
  {
    Uploads store({}, o);
    for (int i = 0; i < 3000; ++i) {
      Result<UploadPtr> up =
          store.init("guest:a", "k" + std::to_string(i), save.path(), "f.bin", "Phone", 1000, 0);
      ASSERT_TRUE(up.ok()) << up.error().message;
      if (i % 100 == 0) {
        open.insert((*up)->ID);
      } else {
        store.cancel(*up, "test");
      }
    }
    store.waitForDeletions();
    struct stat st {};
    ASSERT_EQ(::stat(o.journal.c_str(), &st), 0);
    // 30 open uploads of about 250 bytes each, and at most twice the
    // snapshot (or 64 KiB) of records besides.
    EXPECT_LT(st.st_size, 200'000);
  }
  Uploads again({}, o);
  std::set<std::string> restored;
  for (const UploadStatus& s : again.pendingFor("guest:a")) restored.insert(s.id);
  EXPECT_EQ(restored, open);
}

// A clean stop flushes what no flush window covered yet: a reboot after it
// (a new boot identity) keeps every byte.
TEST(UploadJournalTest, ACleanStopKeepsEveryByteAcrossAReboot) {
  test::TempDir state, save;
  test::FakeClock clock;
  const std::string data = pattern(300'000, 9);
  std::string id;
  {
    Core core(state, save, clock, "boot-1");
    Result<UploadPtr> up = core.uploads->init("guest:a", "k", save.path(), "f.bin", "Phone", 600'000, 0);
    ASSERT_TRUE(up.ok());
    id = (*up)->ID;
    ASSERT_TRUE(core.send(*up, 0, data).ok());
    core.uploads->flushAll();  // what the server's stop does before the process exits
  }
  Core core(state, save, clock, "boot-2");
  UploadPtr up = core.uploads->get(id, "guest:a");
  ASSERT_TRUE(up);
  EXPECT_EQ(core.uploads->status(up).offset, 300'000);
}

// An older journal (one array, no flushed sizes) still loads, with the
// file's size as the offset as it always had.
TEST(UploadJournalTest, AnOlderJournalStillLoads) {
  test::TempDir state, save;
  test::FakeClock clock;
  const std::string id = "0123456789abcdef01234567";
  save.put("." + id + ".wfpart", std::string(1234, 'x'));
  json::object e;
  e["id"] = id;
  e["owner"] = "guest:a";
  e["key"] = "k";
  e["dir"] = save.path();
  e["name"] = "old.bin";
  e["size"] = 5000;
  e["lastModified"] = 0;
  e["from"] = "Phone";
  e["touched"] = clock.wallMs();
  json::array list;
  list.emplace_back(e);
  ASSERT_TRUE(writeFileAtomic(state.sub("uploads.json"), marshalIndent(list), 0600).ok());
  UploadsOptions o;
  o.clock = &clock;
  o.diskSpace = nullptr;
  o.journal = state.sub("uploads.json");
  o.bootId = [] { return "another boot"; };
  Uploads store({}, o);
  UploadPtr up = store.get(id, "guest:a");
  ASSERT_TRUE(up);
  EXPECT_EQ(store.status(up).offset, 1234);
}

// Unfinished uploads are limited per sender and in total; a finished or
// cancelled one frees its place.
TEST(UploadCapsTest, PerSenderAndTotal) {
  test::TempDir save;
  test::FakeClock clock;
  UploadsOptions o;
  o.clock = &clock;
  o.diskSpace = nullptr;
  o.maxPendingPerOwner = 3;
  o.maxPending = 5;
  Uploads store({}, o);
  auto create = [&](const std::string& owner, int n) {
    return store.init(owner, "k" + std::to_string(n), save.path(), "f.bin", "Phone", 10, 0);
  };
  const UploadPtr first = *create("guest:a", 0);
  ASSERT_TRUE(create("guest:a", 1).ok());
  ASSERT_TRUE(create("guest:a", 2).ok());
  Result<UploadPtr> over = create("guest:a", 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().status, 429);
  EXPECT_EQ(over.error().message, kTooManyPending);
  // Resuming one that exists is no new upload.
  EXPECT_TRUE(create("guest:a", 0).ok());
  ASSERT_TRUE(create("guest:b", 0).ok());
  ASSERT_TRUE(create("guest:b", 1).ok());
  Result<UploadPtr> full = create("guest:c", 0);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().status, 503);
  EXPECT_EQ(full.error().message, kTooManyPendingTotal);
  // A refused creation leaves no partial file behind.
  EXPECT_EQ(save.names().size(), 5u);
  store.cancel(first, "test");
  EXPECT_TRUE(create("guest:c", 0).ok());
  EXPECT_FALSE(create("guest:a", 4).ok()) << "b and c hold the other places";
}

// Which starts count as the same boot of the machine.
TEST(BootIdentityTest, SameBootOnlyWhenSure) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"", "", false},
      {"0a1b-2c", "0a1b-2c", true},
      {"0a1b-2c", "0a1b-2d", false},
      {"estimated:1700000000", "estimated:1700000004", true},  // rounding and drift
      {"estimated:1700000000", "estimated:1700000600", false},
      {"estimated:17x", "estimated:17x", false},
      {"estimated:1700000000", "1700000000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameBoot(c.a, c.b), c.same) << c.a << " / " << c.b;
  // The running boot is the same boot a moment later.
  const std::string now = bootIdentity();
  if (!now.empty()) {
    EXPECT_TRUE(sameBoot(now, bootIdentity()));
  }
}

// What a cut leaves of an atomic write goes at the next start, and only that.
TEST(AtomicWriteTest, LeftoversAreRemovedAtStart) {
  test::TempDir state;
  state.put(".config.json.tmp-0a1b2c3d4e5f", "{\"token\":\"secret\"}");
  state.put(".received.json.tmp-ffffffffffff");
  state.put("config.json", "{}");
  state.put(".hidden");
  removeAtomicLeftovers(state.path());
  EXPECT_EQ(state.names(), (std::set<std::string>{"config.json", ".hidden"}));
}

}  // namespace
}  // namespace wf
