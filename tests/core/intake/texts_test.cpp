// Texts between devices: what a text becomes before anyone stores or shows
// it, and the history of what this computer sent.
#include "core/intake/texts.h"

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/intake/history.h"
#include "core/intake/sent_history.h"
#include "tests/support/temp_dir.h"

namespace wf {
namespace {

// The hostile texts: markup and links stay as the characters they are (the
// pages show them as text); what is invisible or not UTF-8 does not survive.
TEST(AcceptText, HostileTexts) {
  // One-byte characters, so the byte count equals the length and a single added "b" is the
  // smallest text over the limit. The NFC case starts from kTextMaxBytes - 3 letters: "e" with two
  // combining marks is 1 + 2 + 2 = 5 bytes, two over the limit, and the composed letter is 3
  // bytes, exactly at it.
  const std::string atLimit(kTextMaxBytes, 'a');
  struct Case {
    const char* name;
    std::string in;
    int status;       // 0: accepted
    std::string out;  // what is kept
  } cases[] = {
      {"html stays text", "<b>đậm</b><img src=x onerror=alert(1)>", 0,
       "<b>đậm</b><img src=x onerror=alert(1)>"},
      {"script stays text", "<script>alert(1)</script><style>*{}</style>", 0,
       "<script>alert(1)</script><style>*{}</style>"},
      {"javascript and data links stay text", "javascript:alert(1) data:text/html,<i>", 0,
       "javascript:alert(1) data:text/html,<i>"},
      {"bidi overrides and isolates go", "abc\u202Etxt.exe\u2066x\u2069", 0, "abctxt.exex"},
      {"controls go but line feed and tab", "a\x01\x1b[31mb\tc\nd\x7f\u0085e", 0, "a[31mb\tc\nde"},
      {"CR LF and CR are line feeds", "a\r\nb\rc", 0, "a\nb\nc"},
      {"invalid UTF-8 becomes U+FFFD", std::string("a\xff\xc0z"), 0, "a\uFFFD\uFFFDz"},
      {"NFC", "Vie\u0302\u0323t", 0, "Việt"},
      {"64 KiB is the limit", atLimit, 0, atLimit},
      {"64 KiB + 1 byte is refused", atLimit + "b", 413, ""},
      // Decomposed, the text is longer than the limit; composed it fits.
      {"the limit counts after NFC", std::string(kTextMaxBytes - 3, 'a') + "e\u0302\u0323", 0,
       std::string(kTextMaxBytes - 3, 'a') + "ệ"},
      {"nothing visible is refused", " \n\x01\u202E", 400, ""},
  };
  // A refused case checks only the status, since an error holds no text to compare. An ASSERT that
  // fails here leaves the whole test, so later rows do not run; the row's name tells which one
  // stopped it.
  for (const auto& c : cases) {
    auto got = AcceptText(c.in);
    if (c.status) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().status, c.status) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.out) << c.name;
  }
  auto tooLong = AcceptText(atLimit + "b");
  EXPECT_EQ(tooLong.error().message, kTextTooLong);
}

// Runs of spaces, tabs and line feeds become one space and the ends are trimmed. The limit counts
// code points, not bytes: each "ệ" takes three bytes, yet a limit of 2 keeps two whole letters,
// and the ellipsis comes on top of the limit.
TEST(TextPreview, OneLineCutAtCodePoints) {
  EXPECT_EQ(TextPreview("  xin\n\tchào  bạn ", 80), "xin chào bạn");
  EXPECT_EQ(TextPreview("ệệệệ", 2), "ệệ…");
}

// The number goes into the name, the size and the time alike, so a test can tell from a name which
// entries are left and in what order.
SentEntry sentOf(int i) {
  SentEntry e;
  e.kind = "file";
  e.name = "f" + std::to_string(i);
  e.count = 1;
  e.size = i;
  e.to = "Lan";
  e.toKind = "guest";
  e.at = i;
  e.outcome = kSentOk;
  return e;
}

TEST(SentHistory, KeptAcrossRestartsCappedAndFinishedOnce) {
  test::TempDir dir;
  EXPECT_TRUE(LoadSentHistory(dir.path())->All().empty());
  {
    auto h = LoadSentHistory(dir.path());
    // One more than the cap: f0 to f300 are added and f0 falls off. The text finished below is one
    // entry more and pushes out f1, which is why the oldest one left after the restart is f2.
    for (int i = 0; i < static_cast<int>(kHistoryMax) + 1; ++i) h->Add(sentOf(i));
    SentEntry t = sentOf(1000);
    t.kind = kKindText;
    t.text = "<b>x</b>";
    // Begin only hands out an id for a send still under way; the entry joins the list when Finish
    // gives it an outcome. The id works once, so the second Finish returns false and the outcome
    // stays "declined".
    std::string id = h->Begin(t);
    EXPECT_EQ(h->All().front().name, "f300");  // begun is not listed
    EXPECT_TRUE(h->Finish(id, kSentDeclined));
    EXPECT_FALSE(h->Finish(id, kSentOk));
    EXPECT_FALSE(h->Finish("nope", kSentOk));
  }
  auto back = LoadSentHistory(dir.path());
  auto all = back->All();
  ASSERT_EQ(all.size(), kHistoryMax);
  EXPECT_EQ(all.front().outcome, kSentDeclined);
  EXPECT_EQ(all.front().text, "<b>x</b>");
  EXPECT_EQ(all.back().name, "f2");  // the two oldest fell off
  // Written inert, like the received history.
  auto file = readFile(dir.sub("sent.json"));
  ASSERT_TRUE(file.ok());
  // The angle brackets must be in the file as JSON escapes, not as characters. Reading it back
  // undoes the escapes, so the loaded entry above still has the plain markup.
  EXPECT_EQ(file->find("<b>"), std::string::npos);
  EXPECT_NE(file->find("\\u003cb\\u003e"), std::string::npos);
}

TEST(SentHistory, PendingSendsAreBounded) {
  test::TempDir dir;
  auto h = LoadSentHistory(dir.path());
  // With this one, kSentPendingMax + 1 sends are begun and none finished. The oldest makes room
  // for the newest, so its id is no longer known and Finish returns false.
  std::string first = h->Begin(sentOf(0));
  for (size_t i = 0; i < kSentPendingMax; ++i) (void)h->Begin(sentOf(1));
  EXPECT_FALSE(h->Finish(first, kSentOk));
}

TEST(SentHistory, BatchesAreFilesOrAFolder) {
  struct Case {
    std::vector<std::string> names;
    std::string kind, name;
  } cases[] = {
      {{"a.txt"}, "file", "a.txt"},
      {{"a.txt", "b.txt"}, "file", "a.txt"},
      {{"Ảnh/a.jpg", "Ảnh/sub/b.jpg"}, "folder", "Ảnh"},
      {{"Ảnh/a.jpg", "Ảnh2/b.jpg"}, "file", "Ảnh/a.jpg"},
      {{"/a"}, "file", "/a"},
  };
  // A batch is a folder only when all its paths share the same non-empty first part. "Ảnh" and
  // "Ảnh2" merely begin alike, and "/a" has nothing before its slash, so both stay files named
  // after the first path. The size is passed in, not worked out from the names.
  for (const auto& c : cases) {
    SentEntry e;
    DescribeFiles(e, c.names, 7);
    EXPECT_EQ(e.kind, c.kind) << c.names.front();
    EXPECT_EQ(e.name, c.name) << c.names.front();
    EXPECT_EQ(e.count, static_cast<int64_t>(c.names.size()));
    EXPECT_EQ(e.size, 7);
  }
}

TEST(History, TextEntriesHaveNoPathAndSurviveARestart) {
  test::TempDir dir;
  {
    auto h = LoadHistory(dir.path());
    Entry e;
    e.id = "t1";
    e.kind = kKindText;
    e.text = "https://example.com\nhai";
    // The bytes of the text: 19 for the address, 1 for the line feed and 3 for "hai".
    e.size = 23;
    e.from = "Lan";
    e.at = 5;
    h->Add(e);
  }
  auto h = LoadHistory(dir.path());
  auto listed = h->Existing(10);
  ASSERT_EQ(listed.size(), 1u);
  json::object o = listed[0].toJson();
  // The whole string is compared, so the order of the fields counts too, and the empty name and
  // path must be left out rather than written as empty strings.
  EXPECT_EQ(marshal(o),
            R"({"id":"t1","kind":"text","text":"https://example.com\nhai","size":23,"from":"Lan","at":5})");
}

}  // namespace
}  // namespace wf
