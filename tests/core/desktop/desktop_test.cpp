#include "core/desktop/desktop.h"

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/desktop/platform.h"
#include "core/log.h"
#include "core/peers/offers.h"
#include "core/values.h"
#include "tests/support/stand_ins.h"

namespace wf {
namespace {

constexpr const char* kUrl = "http://localhost:47777/";

TEST(DesktopNotices, OfferAndPairingTexts) {
  auto [title, body] = offerNotice("Máy của An", "3 tệp, 1,2 MB");
  EXPECT_EQ(title, "Máy của An muốn gửi 3 tệp, 1,2 MB cho bạn");
  EXPECT_EQ(body, "Bấm Nhận hoặc Từ chối trong cửa sổ Wayfern");

  // What the notice says of an offer's files: one sent folder is named as
  // the offer dialog names it, anything else is counted with its size.
  struct Case {
    const char* what;
    std::vector<FileInfo> files;
    std::string want;
  };
  // 2000 files of 600000 bytes make 1.2e9 bytes, shown as "1,2 GB"; the count gets a dot for
  // thousands and the size a decimal comma.
  std::vector<FileInfo> trip(2000, FileInfo{"a.jpg", 600000, "Trip/2026"});
  // One file sits directly in Trip and the rest in Trip/2026, so the folder name must come from
  // the first path component, not from equal Dir values.
  trip[0].Dir = "Trip";
  // A folder is named only when every file shares its top folder: a loose file beside it, or a
  // second folder such as Work/x, brings back the plain count. Sizes are doubles, so the 1e300
  // case must be capped at INT64_MAX, as a double that large has no int64_t value.
  std::vector<Case> cases = {
      {"loose files", {{"a", 1234567.9}, {"b", 0}, {"c", 0}}, "3 tệp, 1,2 MB"},
      {"one folder", trip, "Trip — 2.000 tệp, 1,2 GB"},
      {"a folder and a loose file", {{"a", 10, "Trip"}, {"b", 10}}, "2 tệp, 20 B"},
      {"two folders", {{"a", 10, "Trip"}, {"b", 10, "Work/x"}}, "2 tệp, 20 B"},
      {"a size beyond any disk", {{"a", 1e300, "Trip"}}, "Trip — 1 tệp, " + FormatBytes(INT64_MAX)},
  };
  for (const auto& c : cases) EXPECT_EQ(offerNoticeText(c.files), c.want) << c.what;

  auto [ptitle, pbody] = PairNotice("iPhone", "0427");
  EXPECT_EQ(ptitle, "iPhone muốn ghép đôi với máy này");
  EXPECT_EQ(pbody, "Mã 0427 · kiểm tra mã giống trên iPhone rồi bấm Đồng ý trong cửa sổ Wayfern");
}

TEST(DesktopPlatform, LinuxCommands) {
  EXPECT_EQ(osTag(), "linux");
  EXPECT_EQ(fallbackDeviceName(), "Linux");
  using V = std::vector<std::string>;
  // The "--" ends the options, so a title such as "-t" is taken as text and not as a flag.
  EXPECT_EQ(notifyCommand("-t", "b"), (V{"notify-send", "-a", "Wayfern", "--", "-t", "b"}));
  // Bodies may be read as markup: a name shows as written, it styles nothing.
  EXPECT_EQ(notifyCommand("<b>x</b>", "Mã 1 · <a href=\"http://x\">A&amp;B</a> 'c'"),
            (V{"notify-send", "-a", "Wayfern", "--", "<b>x</b>",
               "Mã 1 · &lt;a href=\"http://x\"&gt;A&amp;amp;B&lt;/a&gt; 'c'"}));
  EXPECT_EQ(openCommand("/tmp/a b"), (V{"xdg-open", "/tmp/a b"}));
  EXPECT_EQ(appWindowCommand("/usr/bin/chromium", "http://x/?stage=1", 480, 700),
            (V{"/usr/bin/chromium", "--app=http://x/?stage=1", "--window-size=480,700"}));
}

class DesktopBrowser : public test::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    install("notify-send");
    install("xdg-open");
  }
  // The log is pointed away from log_ before the file is closed, so no later log line is written
  // to a closed stream. Tests that did not capture the log leave log_ null.
  void TearDown() override {
    setLogStream(nullptr);
    if (log_) fclose(log_);
    StandInTest::TearDown();
  }

  void captureLog() {
    log_ = tmpfile();
    ASSERT_NE(log_, nullptr);
    setLogStream(log_);
  }
  // Reads the whole log from its start and ends at end of file, so later lines are still appended.
  // That lets a test call it repeatedly while it waits for a line.
  std::string logged() {
    std::string out;
    rewind(log_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, log_)) > 0) out.append(buf, n);
    return out;
  }

  BrowserDesktop desk_{kUrl};
  FILE* log_ = nullptr;
};

// Each browser installed here ranks above the ones before it, so the answer changes at every step:
// brave-browser, then chromium, then google-chrome-stable. Order of preference decides, not order
// of installation.
TEST_F(DesktopBrowser, FindsTheFirstBrowserOnPathInOrder) {
  EXPECT_EQ(appBrowser(), std::nullopt);
  writeScript("google-chrome", "#!/bin/sh\n", false);  // not executable: skipped
  install("brave-browser");
  EXPECT_EQ(appBrowser(), (bin() / "brave-browser").string());
  install("chromium");
  EXPECT_EQ(appBrowser(), (bin() / "chromium").string());
  install("google-chrome-stable");
  EXPECT_EQ(appBrowser(), (bin() / "google-chrome-stable").string());
}

// Quotes, backslashes, backticks and $HOME must reach the program as single unchanged arguments,
// which would fail if a shell parsed the command. The body holds no &, < or >, so markup escaping
// does not alter it.
TEST_F(DesktopBrowser, NotifyPassesQuotesAndBackslashesUnchanged) {
  const std::string title = "Tệp \"báo cáo\" từ C:\\Users\\an\\";
  const std::string body = "it's `x` $HOME \\\" end";
  desk_.Notify(title, body);
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{{"notify-send", "-a", "Wayfern", "--", title, body}}));
}

// The last argument decides about the window: true gives the notice alone, false gives the notice
// and the main window. Expected records are listed in alphabetical order, chromium before
// notify-send, and not in the order of the starts.
TEST_F(DesktopBrowser, OfferAndPairingNoticeOpenAWindowOnlyWithoutHostPage) {
  install("chromium");
  const Argv window = {"chromium", "--app=http://localhost:47777/", "--window-size=520,720"};
  auto [otitle, obody] = offerNotice("An", "Trip — 2 tệp, 0 B");
  auto [ptitle, pbody] = PairNotice("Pixel", "1234");
  const Argv offerNote = {"notify-send", "-a", "Wayfern", "--", otitle, obody};
  const Argv pairNote = {"notify-send", "-a", "Wayfern", "--", ptitle, pbody};

  desk_.OfferArrived("An", "Trip — 2 tệp, 0 B", true);
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{offerNote}));
  // Emptying the record folder makes the next recordsAfter count from zero again.
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  desk_.OfferArrived("An", "Trip — 2 tệp, 0 B", false);
  EXPECT_EQ(recordsAfter(2), (std::vector<Argv>{window, offerNote}));
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  desk_.PairRequested("Pixel", "1234", true);
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{pairNote}));
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  desk_.PairRequested("Pixel", "1234", false);
  EXPECT_EQ(recordsAfter(2), (std::vector<Argv>{window, pairNote}));
}

TEST_F(DesktopBrowser, NoNotifySwitchSilencesNoticesButStillOpensWindows) {
  install("chromium");
  // desk_ already exists when the variable changes, so the switch has to be read at each call and
  // not once at construction.
  setenv("WF_NO_NOTIFY", "", 1);  // set but empty: off
  desk_.Notify("t", "b");
  EXPECT_EQ(recordsAfter(1).size(), 1u);
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  setenv("WF_NO_NOTIFY", "0", 1);  // any non-empty value: on
  desk_.Notify("t", "b");
  desk_.OfferArrived("An", "1 tệp, 10 B", false);
  // Two notices were asked for after the switch went on, yet the window is the sole record.
  EXPECT_EQ(recordsAfter(1),
            (std::vector<Argv>{{"chromium", "--app=http://localhost:47777/", "--window-size=520,720"}}));
}

TEST_F(DesktopBrowser, StageWindowUsesTheBrowserOrFallsBackToTheDefaultOpener) {
  // No browser at all.
  desk_.OpenStage("ab12");
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{{"xdg-open", "http://localhost:47777/?stage=ab12"}}));
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  // A browser that is found but cannot start.
  writeScript("chromium", "#!/nonexistent/interpreter\n");
  desk_.OpenStage("ab12");
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{{"xdg-open", "http://localhost:47777/?stage=ab12"}}));
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  install("chromium");
  desk_.OpenStage("ab12");
  EXPECT_EQ(
      recordsAfter(1),
      (std::vector<Argv>{{"chromium", "--app=http://localhost:47777/?stage=ab12", "--window-size=480,700"}}));
}

TEST_F(DesktopBrowser, NoWindowSwitchLogsTheAddressInstead) {
  install("chromium");
  captureLog();
  setenv("WF_NO_WINDOW", "1", 1);
  desk_.OpenStage("ab12");
  desk_.PairRequested("Pixel", "1234", false);
  // Both windows are logged, the stage one with its query and the pairing one with the plain main
  // address.
  EXPECT_EQ(logged(), "  (cửa sổ) http://localhost:47777/?stage=ab12\n  (cửa sổ) http://localhost:47777/\n");
  auto recs = recordsAfter(1);
  ASSERT_EQ(recs.size(), 1u);  // the pairing notice only
  EXPECT_EQ(recs[0][0], "notify-send");
}

// The main window goes to xdg-open even though chromium is installed, unlike the stage, offer and
// pairing windows. The folder is listed first because "/" sorts before "h", although ShowMain was
// called first.
TEST_F(DesktopBrowser, ShowMainAndOpenFolderUseTheDefaultOpener) {
  install("chromium");
  desk_.ShowMain();
  desk_.OpenFolder("/home/an/Downloads/Wayfern");
  EXPECT_EQ(recordsAfter(2), (std::vector<Argv>{{"xdg-open", "/home/an/Downloads/Wayfern"},
                                                {"xdg-open", "http://localhost:47777/"}}));
  std::filesystem::remove_all(rec());
  std::filesystem::create_directories(rec());

  // WF_NO_OPEN only concerns the main window; WF_NO_WINDOW does not touch it.
  setenv("WF_NO_OPEN", "yes", 1);
  setenv("WF_NO_WINDOW", "yes", 1);
  desk_.ShowMain();
  desk_.OpenFolder("/srv");
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{{"xdg-open", "/srv"}}));
}

TEST_F(DesktopBrowser, WithoutOpenerOrNotifierOneLineInTheLog) {
  captureLog();
  std::filesystem::remove(bin() / "xdg-open");
  std::filesystem::remove(bin() / "notify-send");
  desk_.ShowMain();
  desk_.Notify("An gửi 2 tệp", "1 KB");
  // Both programs are missing, so the starts fail at once and the lines are in the log without
  // waiting.
  EXPECT_EQ(logged(), "  (không mở được) http://localhost:47777/\n  (thông báo) An gửi 2 tệp: 1 KB\n");

  // An opener that starts, finds no browser, complains and fails.
  writeScript("xdg-open", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n");
  desk_.OpenFolder("/srv");
  std::string want = "  (thông báo) An gửi 2 tệp: 1 KB\n  (không mở được) /srv\n";
  // This opener does start, and its failure is known only when it exits with 3, hence the polling.
  // Matching the previous line as well shows that the script's own complaint did not get into the
  // log between them.
  EXPECT_TRUE(test::eventually([&] { return logged().ends_with(want); })) << logged();
}

// All three programs are installed so that a start made by mistake would leave a record. sent_ is
// declared before desk_ and therefore outlives it, which the callback needs because it writes to
// sent_.
class DesktopShell : public test::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    install("notify-send");
    install("xdg-open");
    install("chromium");
  }
  std::vector<std::string> sent_;
  ShellDesktop desk_{[this](const boost::json::value& v) { sent_.push_back(boost::json::serialize(v)); }};
};

// Five calls give three payloads: offers and pairing requests send nothing here, even with false
// as the last argument. Keys come out in alphabetical order, and the notice body keeps its "<b>"
// and "&" because no markup escaping is applied on this path.
TEST_F(DesktopShell, SendsSortedPayloadsAndStartsNothing) {
  desk_.Notify("Tệp \"mới\"", "3 tệp <b> & 1 KB");
  desk_.OpenStage("ab12");
  desk_.ShowMain();
  desk_.OfferArrived("An", "2 tệp, 10 B", false);
  desk_.PairRequested("Pixel", "1234", false);
  EXPECT_EQ(sent_, (std::vector<std::string>{
                       R"({"body":"3 tệp <b> & 1 KB","title":"Tệp \"mới\"","type":"notify"})",
                       R"({"stage":"ab12","type":"window"})",
                       R"({"type":"show"})",
                   }));
  EXPECT_TRUE(recordsAfter(0).empty());
}

TEST_F(DesktopShell, OpenFolderStillOpensTheFolder) {
  desk_.OpenFolder("/srv/files");
  EXPECT_EQ(recordsAfter(1), (std::vector<Argv>{{"xdg-open", "/srv/files"}}));
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace wf
