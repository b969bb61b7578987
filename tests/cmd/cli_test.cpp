// The terminal commands' pure parts: names as people type them, the command
// line, the progress line and the event-stream reader.
#include <gtest/gtest.h>

#include "cmd/wfcore/cli_client.h"
#include "cmd/wfcore/devices.h"
#include "cmd/wfcore/send.h"
#include "core/text.h"

namespace wf::cli {
namespace {

using namespace std::chrono_literals;

TEST(FoldName, CaseAndAccentsFoldAway) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Máy Bình", "may binh"},
      {"ĐIỆN THOẠI ĐỨC", "dien thoai duc"},
      {"Điện thoại Đức", "dien thoai duc"},
      {"  iPad của Hà \t", "ipad cua ha"},
      // Decomposed input (as some file systems and keyboards give it).
      {"Ha\xcc\x80", "ha"},
      {"Straße", "strasse"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldName(c.in), c.want) << c.in;
}

json::array devices() {
  auto v = parseJSON(R"([
    {"id":"p1","name":"Máy Bình","os":"linux","ip":"10.0.0.2","port":47777,"kind":"peer","online":true},
    {"id":"g1","name":"iPad của Hà","os":"ipad","ip":"10.0.0.3","kind":"guest","online":false,"waiting":0},
    {"id":"g2","name":"IPAD CUA HA","os":"ipad","ip":"10.0.0.4","kind":"guest","online":true,"waiting":1},
    {"id":"Máy Bình","name":"Khác","os":"other","ip":"10.0.0.5","kind":"guest","online":true,"waiting":0},
    {"id":"0123abcd-0000","name":"Studio","os":"mac","ip":"10.0.0.6","kind":"peer","online":true},
    {"id":"guest-0001","name":"A","os":"android","ip":"10.0.0.7","kind":"guest","online":true},
    {"id":"guest-0002","name":"B","os":"other","ip":"10.0.0.8","kind":"guest","online":true}
  ])");
  return v->as_array();
}

TEST(MatchDevices, ExactIdFirstThenFoldedName) {
  auto ids = [](const std::vector<json::object>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(textField(r, "id"));
    return out;
  };
  auto list = devices();
  EXPECT_EQ(ids(matchDevices(list, "g2")), std::vector<std::string>{"g2"});
  // An id equal to another device's name wins over the name.
  EXPECT_EQ(ids(matchDevices(list, "Máy Bình")), std::vector<std::string>{"Máy Bình"});
  EXPECT_EQ(ids(matchDevices(list, "may binh")), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids(matchDevices(list, "ipad cua ha")), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(matchDevices(list, "may").empty());  // whole names only
  EXPECT_TRUE(matchDevices(list, "  ").empty());
  // Without spaces or with hyphens, as on a command line.
  EXPECT_EQ(ids(matchDevices(list, "may-binh")), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids(matchDevices(list, "maybinh")), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids(matchDevices(list, "iPad_của_Hà")), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(matchDevices(list, "--").empty());
  // A beginning of an id of at least four characters, one device or all.
  EXPECT_EQ(ids(matchDevices(list, "0123")), std::vector<std::string>{"0123abcd-0000"});
  EXPECT_EQ(ids(matchDevices(list, "0123a")), std::vector<std::string>{"0123abcd-0000"});
  EXPECT_TRUE(matchDevices(list, "012").empty());
  EXPECT_EQ(ids(matchDevices(list, "guest")), (std::vector<std::string>{"guest-0001", "guest-0002"}));
}

TEST(DeviceTable, ColumnsAlignByCharactersNotBytes) {
  std::string t = deviceTable(devices());
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = t.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(t.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 8u);
  // The kind column starts at the same character on every line.
  auto column = [](const std::string& line, const std::string& word) {
    return runeCount(line.substr(0, line.find(word)));
  };
  size_t at = column(lines[0], "LOẠI");
  EXPECT_EQ(column(lines[1], "máy tính"), at);
  EXPECT_EQ(column(lines[2], "thiết bị"), at);
  EXPECT_NE(lines[1].find("10.0.0.2:47777"), std::string::npos);
  EXPECT_NE(lines[1].find("trực tuyến"), std::string::npos);
  EXPECT_NE(lines[2].find("ngoại tuyến"), std::string::npos);
  // Systems by the names people know.
  EXPECT_NE(lines[1].find("Linux"), std::string::npos);
  EXPECT_NE(lines[2].find("iPad"), std::string::npos);
  EXPECT_NE(lines[4].find("Trình duyệt"), std::string::npos);
  EXPECT_EQ(t.find("other"), std::string::npos);
}

TEST(ParseSendArgs, FlagsPathsAndMistakes) {
  struct {
    std::vector<std::string> args;
    std::string to;
    bool json;
    std::vector<std::string> paths;
    bool error;
  } cases[] = {
      {{"a", "b"}, "", false, {"a", "b"}, false},
      {{"--to", "Máy B", "a"}, "Máy B", false, {"a"}, false},
      {{"a", "--to=x", "--json", "b"}, "x", true, {"a", "b"}, false},
      {{"-to", "x", "-json", "a"}, "x", true, {"a"}, false},
      {{"--", "--json", "-"}, "", false, {"--json", "-"}, false},
      {{"-"}, "", false, {"-"}, false},  // a lone dash is a name
      {{}, "", false, {}, true},
      {{"--json"}, "", true, {}, true},
      {{"a", "--to"}, "", false, {"a"}, true},
      {{"--to=", "a"}, "", false, {"a"}, true},
      {{"--verbose", "a"}, "", false, {}, true},
  };
  for (const auto& c : cases) {
    SendArgs a = parseSendArgs(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(!a.error.empty(), c.error) << label << ": " << a.error;
    if (c.error) continue;
    EXPECT_EQ(a.to, c.to) << label;
    EXPECT_EQ(a.json, c.json) << label;
    EXPECT_EQ(a.paths, c.paths) << label;
  }
  EXPECT_TRUE(parseSendArgs({"--help"}).help);
  EXPECT_TRUE(parseSendArgs({"--help"}).error.empty());
}

TEST(ProgressMeter, CountsFilesBytesSpeedAndTimeLeft) {
  auto t0 = ProgressMeter::Clock::now();
  ProgressMeter m({1'000'000, 0, 3'000'000}, 3, 4'000'000);
  m.update(0, t0);
  EXPECT_EQ(m.line(), "0/3 tệp · 0 B / 4 MB · 0%");
  // Ten seconds of waiting for the other side count for nothing.
  m.update(500'000, t0 + 10s);
  EXPECT_EQ(m.line(), "0/3 tệp · 500 KB / 4 MB · 12%");
  // The empty second file is done as soon as the first one is.
  m.update(1'500'000, t0 + 11s);
  EXPECT_EQ(m.line(), "2/3 tệp · 1,5 MB / 4 MB · 37% · 1 MB/s · còn 3 giây");
  m.update(3'999'999, t0 + 12s);
  EXPECT_EQ(m.percent(), 99);  // never 100 % before the end
  m.finish(t0 + 13s);
  EXPECT_TRUE(m.line().starts_with("3/3 tệp · 4 MB / 4 MB · 100% · ")) << m.line();

  ProgressMeter empty({0}, 1, 0);
  EXPECT_EQ(empty.percent(), 0);
  empty.finish(t0);
  EXPECT_EQ(empty.line(), "1/1 tệp · 0 B / 0 B · 100%");
}

TEST(ProgressMeter, TimeLeftText) {
  EXPECT_EQ(timeLeftText(0), "còn 0 giây");
  EXPECT_EQ(timeLeftText(59), "còn 59 giây");
  EXPECT_EQ(timeLeftText(125), "còn 2 phút 5 giây");
  EXPECT_EQ(timeLeftText(3 * 3600 + 7 * 60 + 9), "còn 3 giờ 7 phút");
}

TEST(EventParser, RecordsSplitAcrossReads) {
  EventParser p;
  p.feed("retry: 2000\n\n: ping\n\nevent: sending\ndata: {\"id\":");
  EXPECT_FALSE(p.next());
  p.feed("\"s1\"}\n\nevent: devices\ndata: [1,\ndata: 2]\n\nevent: x\n");
  auto a = p.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "sending");
  EXPECT_EQ(a->data, "{\"id\":\"s1\"}");
  auto b = p.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "devices");
  EXPECT_EQ(b->data, "[1,\n2]");
  EXPECT_FALSE(p.next());
}

}  // namespace
}  // namespace wf::cli
