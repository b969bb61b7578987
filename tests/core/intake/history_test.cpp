// The received-files history: its file, its limit, what the host lists, and
// opening a received file from the host page.
#include "core/intake/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "core/json.h"
#include "tests/support/eventually.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

// Everything but the kind and sender follows from i, so a test can foretell ids and tell age by
// number: entry(7, "/d") has id "id7" and path "/d/f7.txt". The file is not created here; tests
// that need it on disk call touch.
Entry entry(int i, const std::string& dir) {
  Entry e;
  e.id = "id" + std::to_string(i);
  e.name = "f" + std::to_string(i) + ".txt";
  e.path = dir + "/" + e.name;
  e.size = i;
  e.kind = "file";
  e.from = "Phone";
  e.at = 1700000000000 + i;
  return e;
}

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// disk before the caller goes on.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Each result of LoadHistory is used without a check, so a load has to hand back a usable empty
// history for a missing file, an empty one, cut-off JSON and valid JSON that is not an array.
TEST(History, MissingOrDamagedFileGivesAnEmptyHistory) {
  test::TempDir dir;
  EXPECT_TRUE(LoadHistory(dir.path())->All().empty());
  for (std::string damaged : {"", "{", "{\"a\":1}", "[1,2"}) {
    ASSERT_TRUE(writeFileAtomic(dir.sub("received.json"), damaged, 0644).ok());
    EXPECT_TRUE(LoadHistory(dir.path())->All().empty()) << damaged;
  }
  // Entries that make no sense are dropped; the others survive.
  ASSERT_TRUE(
      writeFileAtomic(
          dir.sub("received.json"),
          R"([7,{"id":"a","name":"n","path":"/p","size":3,"kind":"file","from":"X","at":5},{"id":1}])", 0644)
          .ok());
  // 7 is not an object and the last element has a number for its id and no other fields. Neither
  // may take the good entry between them down with it.
  auto h = LoadHistory(dir.path());
  ASSERT_EQ(h->All().size(), 1u);
  EXPECT_EQ(marshal(h->All()[0].toJson()),
            R"({"id":"a","name":"n","path":"/p","size":3,"kind":"file","from":"X","at":5})");
}

TEST(History, FileIsRewrittenNewestFirstAndSurvivesAReload) {
  test::TempDir dir;
  auto h = LoadHistory(dir.path());
  Entry a = entry(1, dir.path());
  Entry b = entry(2, dir.path());
  // Characters that the Html escape mode rewrites, to show below that the file holds escapes while
  // the loaded name is unchanged.
  b.name = "<b>&\u2028.txt";
  h->Add(a);
  h->Add(b);
  auto text = readFile(dir.sub("received.json"));
  ASSERT_TRUE(text.ok());
  // Compared byte for byte: b was added last and comes first, with no space or newline between
  // entries.
  EXPECT_EQ(*text,
            "[" + marshal(b.toJson(), JsonEscape::Html) + "," + marshal(a.toJson(), JsonEscape::Html) + "]");
  // In a raw string the backslashes are literal, so this looks for the six characters of each
  // escape, not for the characters they stand for.
  EXPECT_NE(text->find(R"("name":"\u003cb\u003e\u0026\u2028.txt")"), std::string::npos);

  // A second object has only the file to go by, so this proves that the escapes decode back to the
  // same name.
  auto again = LoadHistory(dir.path());
  ASSERT_EQ(again->All().size(), 2u);
  EXPECT_EQ(again->All()[0].name, b.name);
  EXPECT_EQ(again->Find("id1")->path, a.path);
  EXPECT_FALSE(again->Find("nope").has_value());
}

TEST(History, KeepsTheNewest300) {
  test::TempDir dir;
  auto h = LoadHistory(dir.path());
  // One more than the limit: id1 is the oldest and has to go, which leaves id301 down to id2.
  for (int i = 1; i <= 301; ++i) h->Add(entry(i, dir.path()));
  auto all = h->All();
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().id, "id301");
  EXPECT_EQ(all.back().id, "id2");
  EXPECT_FALSE(h->Find("id1").has_value());
  // The reload shows the same cut, so trimming holds for the file as well as for the list in
  // memory.
  auto reloaded = LoadHistory(dir.path())->All();
  ASSERT_EQ(reloaded.size(), 300u);
  EXPECT_EQ(reloaded.back().id, "id2");
}

// Arrivals that do not wait share saves: each callback runs once the file
// holds its entry, readers see every entry at once, and arrivals from many
// threads end up in the file whole and once each.
TEST(History, GroupedSavesKeepEveryEntryAndTellWhenSaved) {
  test::TempDir dir;
  auto h = LoadHistory(dir.path());
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::mutex mu;
  std::vector<std::string> savedBeforeCallback;  // ids the callback did not find in the file
  int callbacks = 0;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids stay unique because kEach is far below 1000: the seventh entry of thread 2 is
        // id2006, and both parts can be read back from the number.
        Entry e = entry(t * 1000 + i, dir.path());
        // The id is captured by value because the callback may run after this loop turn has ended
        // and e is gone. The references are good until Flush below.
        h->AddSoon(e, [&, id = e.id] {
          Result<std::string> file = readFile(dir.sub("received.json"));
          std::string text = file ? *file : "";
          // The lock covers only the counter and the list that the threads share; reading the file
          // needs none.
          std::lock_guard lock(mu);
          ++callbacks;
          // The quotes are part of the search, otherwise id1 would be found inside id1000 and a
          // missing entry would go unnoticed.
          if (text.find("\"" + id + "\"") == std::string::npos) savedBeforeCallback.push_back(id);
        });
        ASSERT_TRUE(h->Find(e.id).has_value()) << "seen before it is saved";
      }
    });
  }
  for (auto& th : threads) th.join();
  // The checks below read callbacks and savedBeforeCallback without the lock, so Flush may return
  // only after the last callback has run.
  h->Flush();
  EXPECT_EQ(callbacks, kThreads * kEach);
  EXPECT_TRUE(savedBeforeCallback.empty()) << savedBeforeCallback.front();
  std::vector<Entry> all = LoadHistory(dir.path())->All();
  // 4 threads with 50 entries make 200, below the history limit, so a smaller count means a lost
  // entry and not a trimmed one.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads) * kEach);
  std::set<std::string> ids;
  for (const Entry& e : all) ids.insert(e.id);
  EXPECT_EQ(ids.size(), all.size());
  // Each thread's entries keep their order, newest first.
  for (int t = 0; t < kThreads; ++t) {
    // Starts above the highest i of a thread, 49. Walking from newest to oldest, each number of
    // that thread has to be lower than the one before; entries of other threads may lie between.
    int last = kEach;
    for (const Entry& e : all) {
      int n = std::stoi(e.id.substr(2));
      if (n / 1000 != t) continue;
      EXPECT_LT(n % 1000, last);
      last = n % 1000;
    }
  }
}

// Rows as the host view shows them: "F<n>:<files>" is a received folder of
// that many files, "L" a loose file. Newest first.
std::vector<Entry> rows(const std::string& dir, const std::vector<std::string>& spec) {
  std::vector<Entry> out;
  int n = 0;
  for (const auto& r : spec) {
    // For "F1:2000" the text after the colon gives 2000 files; the part before it becomes the
    // folder name. Two rows with the same F name therefore share one folder.
    size_t files = r == "L" ? 1 : std::stoul(r.substr(r.find(':') + 1));
    for (size_t i = 0; i < files; ++i) {
      // Numbers grow down the list, so id1 is the newest entry here, the reverse of a plain loop
      // over Add.
      Entry e = entry(++n, dir);
      if (r != "L") e.folder = dir + "/" + r.substr(0, r.find(':'));
      out.push_back(e);
    }
  }
  return out;
}

TEST(History, AReceivedFolderCountsAsOneRow) {
  test::TempDir dir;
  auto spec = [](size_t count, const std::string& row) { return std::vector<std::string>(count, row); };
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> in;
    size_t wantEntries;
  };
  // One row short of the limit, so a case can add one row to fill it exactly or two to go over.
  std::vector<std::string> loose = spec(kHistoryMax - 1, "L");
  // The third case adds up to 9000 entries after F2; F3 would make 11000 and is dropped whole, and
  // the loose file after it goes too, although it alone would fit. Only a first row that is itself
  // too big, as in the last case, is cut in the middle.
  const std::vector<Case> cases = {
      {"a folder of many files is one row", cat({"F1:2000"}, loose), 2000 + loose.size()},
      {"the oldest row goes whole", cat(cat({"L"}, loose), {"F1:50"}), 1 + loose.size()},
      {"rows past the entry bound go whole", {"F1:6000", "F2:3000", "F3:2000", "L"}, 6000 + 3000},
      {"a newest row over the bound keeps its newest files", {"F1:12000", "L"}, kHistoryMaxEntries},
  };
  for (const auto& c : cases) {
    std::vector<Entry> in = rows(dir.path(), c.in);
    std::vector<Entry> got = in;
    TrimHistory(got);
    ASSERT_EQ(got.size(), c.wantEntries) << c.what;
    // What is left must be the front of the input in the same order, since trimming may only take
    // from the old end.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].id, in[i].id) << c.what << " at " << i;
  }
  // Files of one folder that arrived between others still make one row.
  std::vector<Entry> mixed = rows(dir.path(), cat({"F1:1", "L", "F1:1"}, spec(kHistoryMax - 2, "L")));
  // This is kHistoryMax + 1 entries but only kHistoryMax rows, as the two F1 files count once.
  // Counting a new row at each change of folder would wrongly drop the last one.
  TrimHistory(mixed);
  EXPECT_EQ(mixed.size(), kHistoryMax + 1);

  // Arrivals trim the same way, and so does a reload of a longer file.
  auto h = LoadHistory(dir.path());
  std::vector<Entry> all = rows(dir.path(), cat({"F1:400"}, loose));
  // Add puts an entry at the front, so the list goes in from its oldest end to come out in the
  // order of all.
  for (auto it = all.rbegin(); it != all.rend(); ++it) h->Add(*it);
  EXPECT_EQ(h->All().size(), all.size());
  h->Add(entry(9999, dir.path()));
  EXPECT_EQ(h->All().size(), all.size());  // one loose row in, the oldest out
  EXPECT_EQ(h->All().back().id, all[all.size() - 2].id);
  EXPECT_EQ(LoadHistory(dir.path())->All().size(), all.size());
}

TEST(History, ExistingSkipsDeletedFiles) {
  test::TempDir dir;
  auto h = LoadHistory(dir.path());
  // id1 to id150 get a file and id151 to id200 do not. A limit of 120 then gives id150 down to
  // id31: missing files are skipped and do not use up the limit.
  for (int i = 1; i <= 200; ++i) {
    Entry e = entry(i, dir.path());
    if (i <= 150) touch(e.path);  // the 50 newest were deleted
    h->Add(e);
  }
  auto list = h->Existing(120);
  ASSERT_EQ(list.size(), 120u);
  EXPECT_EQ(list.front().id, "id150");
  EXPECT_EQ(list.back().id, "id31");
  EXPECT_EQ(h->Existing(1000).size(), 150u);
  // The history itself still holds them.
  EXPECT_EQ(h->All().size(), 200u);
}

TEST(History, ExistingCountsAFolderAsOneRow) {
  // Rows newest first as in rows(); a leading "-" means the row's files were
  // deleted from disk. want marks each entry listed (1) or not (0).
  struct Case {
    const char* what;
    std::vector<std::string> in;
    size_t limit;
    std::string want;
  };
  // In the third case F1, L and L fill the three rows, yet the two older F1 files are still listed
  // because their row is already in. The scan can therefore not stop at the limit; it has to go on
  // and refuse only new rows.
  const std::vector<Case> cases = {
      {"loose files up to the limit", {"L", "L", "L", "L"}, 3, "1110"},
      {"a folder is one row", {"F1:3", "L", "L", "L"}, 3, "111 1 1 0"},
      {"a folder's older files join its row past the limit",
       {"F1:1", "L", "L", "F1:2", "L"},
       3,
       "1 1 1 11 0"},
      {"a folder first seen past the limit stays out", {"L", "L", "L", "F2:2", "L"}, 3, "1 1 1 00 0"},
      {"deleted files count no row", {"-L", "L", "-F1:2", "L", "L", "L"}, 3, "0 1 00 1 1 0"},
      {"a folder's row is counted at its newest file on disk",
       {"-F1:1", "L", "F1:2", "L", "L"},
       3,
       "0 1 11 1 0"},
      {"a limit of one", {"F1:2", "L"}, 1, "11 0"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::vector<std::string> spec;
    std::vector<bool> onDisk;
    for (const auto& r : c.in) {
      const bool deleted = r.starts_with("-");
      spec.push_back(deleted ? r.substr(1) : r);
      size_t files = spec.back() == "L" ? 1 : std::stoul(r.substr(r.find(':') + 1));
      // One flag for each file, not each row, so that onDisk[i] belongs to in[i] below.
      onDisk.insert(onDisk.end(), files, !deleted);
    }
    std::vector<Entry> in = rows(dir.path(), spec);
    auto h = LoadHistory(dir.path());
    // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
    // index does not wrap inside it. Oldest first again, as Add puts each entry in front.
    for (size_t i = in.size(); i-- > 0;) {
      if (onDisk[i]) touch(in[i].path);
      h->Add(in[i]);
    }
    std::string want = c.want;
    // Spaces only group the digits by row: "1 1 1 11 0" becomes "111110", one digit for each
    // entry.
    std::erase(want, ' ');
    ASSERT_EQ(want.size(), in.size()) << c.what;
    std::vector<std::string> wantIds;
    for (size_t i = 0; i < in.size(); ++i)
      if (want[i] == '1') wantIds.push_back(in[i].id);
    std::vector<std::string> gotIds;
    for (const auto& e : h->Existing(c.limit)) gotIds.push_back(e.id);
    EXPECT_EQ(gotIds, wantIds) << c.what;
  }
}

class ReceivedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests need no check of their own.
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  // Sends a file as a guest; returns the id of its history entry.
  std::string receive(const std::string& name, const std::string& content) {
    // An upload takes two requests: the first declares name and size and yields an upload id, the
    // second sends all the bytes at offset 0. The name goes into the JSON as it is, so it must not
    // hold quotes or backslashes.
    auto c = srv.guest("POST", "/api/uploads",
                       R"({"name":")" + name + R"(","size":)" + std::to_string(content.size()) + "}");
    auto id = parseJSON(c.body)->as_object().at("id").as_string();
    auto r = srv.guest("POST", "/api/uploads/" + std::string(id) + "?offset=0", content);
    EXPECT_EQ(r.status, 200) << r.body;
    auto state = parseJSON(srv.host("GET", "/api/state").body);
    // The newest entry is first in the host's list, so this is the right id as long as a test
    // sends one file at a time.
    return std::string(state->as_object().at("received").as_array().at(0).as_object().at("id").as_string());
  }
  json::array listed() {
    // Returned by value, because the parsed document is gone once this statement ends.
    return parseJSON(srv.host("GET", "/api/state").body)->as_object().at("received").as_array();
  }
  test::TestServer srv;
};

TEST_F(ReceivedFiles, HostOpensAReceivedFileAsUntrusted) {
  std::string id = receive("page.html", "<script>alert(1)</script>");
  auto r = srv.host("GET", "/api/received/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<script>alert(1)</script>");
  // Sandboxed, and no other site may frame it.
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), "frame-ancestors 'none'; sandbox");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Cache-Control"), "private, max-age=3600");
  // Only the start of the header is compared, which leaves room for parameters after the word.
  EXPECT_EQ(r.headers.get("Content-Disposition").rfind("inline", 0), 0u);
  auto dl = srv.host("GET", "/api/received/" + id + "?download");
  EXPECT_EQ(dl.headers.get("Content-Disposition").rfind("attachment", 0), 0u);
  // Both ends of a range count, so 0-6 asks for seven bytes.
  auto range = srv.host("GET", "/api/received/" + id, "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "<script");

  auto unknown = srv.host("GET", "/api/received/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Không tìm thấy"})");
  // A known id with the wrong method gets the same answer as an unknown id.
  EXPECT_EQ(srv.host("POST", "/api/received/" + id).body, R"({"error":"Không tìm thấy"})");
  // Guests cannot read the history.
  EXPECT_EQ(srv.guest("GET", "/api/received/" + id).status, 404);
}

TEST_F(ReceivedFiles, DeletedFilesLeaveTheListButNotTheHistory) {
  std::string first = receive("a.txt", "one");
  std::string second = receive("a.txt", "two");
  EXPECT_NE(first, second);
  auto list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object().at("name").as_string(), "a (1).txt");
  EXPECT_EQ(list[1].as_object().at("name").as_string(), "a.txt");

  // Deleted behind the server's back, so the next list can only be right if the disk is looked at
  // again.
  ASSERT_EQ(::unlink((srv.saveDir() + "/a (1).txt").c_str()), 0);
  list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("id").as_string(), first);
  // The entry is still known but its file is gone: also a 404, but with a plain text body in place
  // of the JSON error for an unknown id.
  auto gone = srv.host("GET", "/api/received/" + second);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Không tìm thấy tệp");
  // Saved with the next group of arrivals, a moment after the answer.
  EXPECT_TRUE(test::eventually([&] {
    auto file = readFile(srv.stateDir() + "/received.json");
    return file.ok() && file->find(second) != std::string::npos;
  }));
}

}  // namespace
}  // namespace wf
