/*
 * Checks how content from memory or from a file is answered over HTTP: ranges, download names,
 * caching headers, conditional requests and refusals. The range parser and the name encoder are
 * called directly. The two serving functions write into a fake response that records status,
 * headers and body, so no socket is needed. Tests on real files work in a temporary folder made
 * for each test, and compare the recorded answer with the bytes they put there.
 */
#include "core/intake/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace wf {
namespace {

// Captures what a handler answered. sendFile reads the bytes from the file
// so tests see the body either way.
class FakeWriter : public net::ResponseWriter {
 public:
  explicit FakeWriter(bool head = false) : head_(head) {}
  net::Headers& header() override { return headers; }
  // The first status wins, as on a real connection where the status line has already gone out; 0
  // stands for nothing answered yet.
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  // A body without a status counts as 200. The counter counts calls, not bytes, so even an empty
  // write shows up in tests that expect none.
  Status write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    ++writes;
    return {};
  }
  Status flush() override { return {}; }
  // Unlike write, this leaves status alone, so a handler that sends a file without a status is
  // caught with 0. pread doesn't move the descriptor's position; a failed read adds nothing to the
  // body, and a short one adds what was read.
  Status sendFile(int fd, int64_t offset, int64_t len) override {
    ++sendFiles;
    std::string buf(static_cast<size_t>(len), '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    body.append(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return {};
  }
  bool wrote() const override { return status != 0; }
  bool isHead() const override { return head_; }

  int status = 0;
  net::Headers headers;
  std::string body;
  int writes = 0;
  int sendFiles = 0;

 private:
  bool head_;
};

// Null leaves the Range header out altogether, which is not the same as sending an empty one.
net::Request withRange(const char* range) {
  net::Request req;
  req.method = "GET";
  if (range) req.headers.add("Range", range);
  return req;
}

TEST(ParseRange, Table) {
  // Both ends are inclusive: "bytes=-200" of 1000 gives 1000 - 200 = 800 up to 999. Ends past the
  // content are cut to the last byte, and numbers too big for 64 bits act as very large ones, not
  // as errors. Only a start past the end, an empty suffix or a reversed pair gives 416. Empty
  // content gives 0 to -1, so end - start + 1 is still its length, 0.
  struct Case {
    const char* header;
    int64_t size;
    int status;
    int64_t start, end;
  } cases[] = {
      {"bytes=0-499", 1000, 206, 0, 499},
      {"bytes=500-", 1000, 206, 500, 999},
      {"bytes=-200", 1000, 206, 800, 999},
      {"bytes=-5000", 1000, 206, 0, 999},
      {"bytes=900-5000", 1000, 206, 900, 999},
      {"bytes=0-99999999999999999999", 1000, 206, 0, 999},
      {"bytes=-99999999999999999999", 1000, 206, 0, 999},
      {"bytes=0-0", 1, 206, 0, 0},
      {"bytes=1000-", 1000, 416, 0, -1},
      {"bytes=-", 1000, 416, 0, -1},
      {"bytes=-0", 1000, 416, 0, -1},
      {"bytes=600-100", 1000, 416, 0, -1},
      {"bytes=5-2", 1000, 416, 0, -1},
      {"bytes=99999999999999999999-", 1000, 416, 0, -1},
      // Not the single-range form: the whole content.
      {"bytes=0-1,4-5", 1000, 200, 0, 999},
      {"bytes= 0-1", 1000, 200, 0, 999},
      {"items=0-1", 1000, 200, 0, 999},
      {"bytes=0-1\n", 1000, 200, 0, 999},
      {"bytes=\xD9\xA1-", 1000, 200, 0, 999},  // Arabic-Indic digit one
      {"", 1000, 200, 0, 999},
      {"bytes=0-10", 0, 200, 0, -1},
  };
  for (const auto& c : cases) {
    ByteRange r = parseRange(c.header, c.size);
    EXPECT_EQ(r.status, c.status) << c.header;
    // A 416 has no range to send, so the 0 and -1 in those rows are fillers and are not compared.
    if (r.status != 416) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.end, c.end) << c.header;
    }
  }
}

TEST(ContentDisposition, FallbackAndEncodedName) {
  // The plain fallback gets one underscore per character, not per byte: the first letter takes
  // three bytes in UTF-8 but becomes a single "_". The encoded form keeps every byte as %XX.
  EXPECT_EQ(contentDisposition("\xE1\xBA\xA2nh \xC4\x91\xE1\xBA\xB9p.jpg", false),
            "inline; filename=\"_nh __p.jpg\"; filename*=UTF-8''%E1%BA%A2nh%20%C4%91%E1%BA%B9p.jpg");
  // A quote would end the quoted fallback early and a control character doesn't belong in a
  // header, so both become "_"; the encoded name still carries them as %22 and %01.
  EXPECT_EQ(contentDisposition("a\"b\x01~.txt", true),
            "attachment; filename=\"a_b_~.txt\"; filename*=UTF-8''a%22b%01~.txt");
}

TEST(ServeContent, MemoryRangeAndHeaders) {
  std::string data = "0123456789";
  FakeWriter w;
  net::Request req = withRange("bytes=2-5");
  // Bytes 2 to 5 inclusive are four bytes, so Content-Length is that of the part, while the total
  // after the slash stays 10. With both flags off the answer is inline and has no sandbox headers.
  serveContent(w, req, "page.html", 10, ContentSource::memory(data), false, "no-cache", false);
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, "2345");
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(w.headers.get("Content-Length"), "4");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Content-Disposition"),
            "inline; filename=\"page.html\"; filename*=UTF-8''page.html");
  EXPECT_FALSE(w.headers.has("X-Content-Type-Options"));
  EXPECT_FALSE(w.headers.has("Content-Security-Policy"));
}

TEST(ServeContent, UntrustedContentCannotRunScript) {
  std::string data = "<script>alert(1)</script>";
  FakeWriter w;
  // With both flags on, the page is offered as a download and is sandboxed if a browser opens it
  // anyway. The empty cache argument selects the default, private for an hour.
  serveContent(w, withRange(nullptr), "x.html", static_cast<int64_t>(data.size()),
               ContentSource::memory(data), true, "", true);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, data);
  EXPECT_FALSE(w.headers.has("Content-Range"));
  EXPECT_EQ(w.headers.get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.get("Content-Security-Policy"), "sandbox");
  EXPECT_TRUE(w.headers.get("Content-Disposition").starts_with("attachment; "));
}

TEST(ServeContent, UnsatisfiableRangeHasOnlyContentRange) {
  std::string data(1000, 'x');
  FakeWriter w;
  serveContent(w, withRange("bytes=5-2"), "a.bin", 1000, ContentSource::memory(data), false, "", true);
  EXPECT_EQ(w.status, 416);
  // The count makes sure that no type, length or name meant for the content slips into the
  // refusal; the one header left tells the client the real size.
  EXPECT_EQ(w.headers.all().size(), 1u);
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes */1000");
  EXPECT_EQ(w.body, "");
}

TEST(ServeContent, EmptyContentAndHeadSendNoBody) {
  FakeWriter empty;
  // No range can fit empty content, so the header is ignored and the answer is a plain 200, not a
  // 416.
  serveContent(empty, withRange("bytes=0-0"), "e.txt", 0, ContentSource::memory(""), false, "", false);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.get("Content-Length"), "0");
  EXPECT_FALSE(empty.headers.has("Content-Range"));
  EXPECT_EQ(empty.writes, 0);

  std::string data = "abcdef";
  FakeWriter head(/*head=*/true);
  // The last two of six bytes. HEAD has to announce the same status and length as GET would, but
  // write nothing.
  net::Request req = withRange("bytes=-2");
  req.method = "HEAD";
  serveContent(head, req, "a.txt", 6, ContentSource::memory(data), false, "", false);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.get("Content-Length"), "2");
  EXPECT_EQ(head.writes, 0);
  EXPECT_EQ(head.body, "");
}

class ServeFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  // Initialized from tmp_, so it has to stay declared after it: members are constructed in the
  // order of declaration.
  const std::string dir_ = tmp_.path();
};

TEST_F(ServeFileTest, SendsFileRangeWithSendfile) {
  std::string path = dir_ + "/clip.mp4";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is served.
  std::ofstream(path) << "0123456789";
  FakeWriter w;
  serveFile(w, withRange("bytes=7-"), path, "", false, "", true);
  EXPECT_EQ(w.status, 206);
  // The body looks the same whether it came through write or sendFile; only this counter shows
  // that the file was handed over by descriptor.
  EXPECT_EQ(w.sendFiles, 1);
  EXPECT_EQ(w.body, "789");
  EXPECT_EQ(w.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "inline; filename=\"clip.mp4\"; filename*=UTF-8''clip.mp4");

  FakeWriter named;
  // The given name decides the type, not the path: the file ends in .mp4 but is sent as QuickTime,
  // and the capital letters in the extension don't matter.
  serveFile(named, withRange(nullptr), path, "Phim.MOV", true, "", true);
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, "0123456789");
  EXPECT_EQ(named.headers.get("Content-Type"), "video/quicktime");

  // A link to a regular file is served.
  ASSERT_EQ(::symlink(path.c_str(), (dir_ + "/link").c_str()), 0);
  FakeWriter linked;
  serveFile(linked, withRange(nullptr), dir_ + "/link", "", false, "", true);
  EXPECT_EQ(linked.status, 200);
}

TEST_F(ServeFileTest, MissingOrSpecialEntriesAre404) {
  ::mkfifo((dir_ + "/pipe").c_str(), 0644);
  // The pipe has no writer, so a plain blocking open for reading would hang the test. /dev/null
  // opens without trouble, so it has to be refused for not being a regular file.
  for (const std::string& path : {dir_ + "/missing", dir_, dir_ + "/pipe", std::string("/dev/null")}) {
    FakeWriter w;
    serveFile(w, withRange(nullptr), path, "", false, "", true);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "Không tìm thấy tệp") << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // The message goes out through write; no descriptor is handed over for a refused path.
    EXPECT_EQ(w.sendFiles, 0);
  }
}

// The conditional requests of RFC 9110 against a file whose change time is
// known: what a browser's cache, wget -N and a resumed download send.
TEST_F(ServeFileTest, ConditionalRequestsTable) {
  std::string path = dir_ + "/song.mp3";
  std::ofstream(path) << "0123456789";
  const std::time_t mtime = 1767225600;  // Thu, 01 Jan 2026 00:00:00 GMT
  // Access time, then modification time. Whole seconds, because HTTP dates can't carry anything
  // finer.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // A request without conditions supplies the tag for the rows below. The test relies only on its
  // form, a non-empty quoted string without the weak mark, not on how it is made.
  FakeWriter plain;
  serveFile(plain, withRange(nullptr), path, "", false, "", true);
  const std::string tag = plain.headers.get("ETag");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_EQ(plain.headers.get("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");

  const std::string date = "Thu, 01 Jan 2026 00:00:00 GMT";
  // If-None-Match compares weakly, so the W/ form still gives 304; If-Range needs a strong match,
  // so the same form gets the whole file. A date gives 304 when the file is no newer: one second
  // earlier already gives 200. A tag outranks a date, and a date that can't be read is ignored.
  // If-Range is settled before the range is looked at, so a stale tag with "bytes=50-" gives 200,
  // not 416.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"current tag", {{"If-None-Match", tag}}, 304, ""},
      {"weak form of the tag", {{"If-None-Match", "W/" + tag}}, 304, ""},
      {"tag in a list", {{"If-None-Match", "\"old\", " + tag}}, 304, ""},
      {"any tag", {{"If-None-Match", "*"}}, 304, ""},
      {"other tag", {{"If-None-Match", "\"old\""}}, 200, "0123456789"},
      {"same date", {{"If-Modified-Since", date}}, 304, ""},
      {"later date", {{"If-Modified-Since", "Fri, 02 Jan 2026 00:00:00 GMT"}}, 304, ""},
      {"earlier date", {{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 200, "0123456789"},
      {"RFC 850 date", {{"If-Modified-Since", "Thursday, 01-Jan-26 00:00:00 GMT"}}, 304, ""},
      {"asctime date", {{"If-Modified-Since", "Thu Jan  1 00:00:00 2026"}}, 304, ""},
      {"not a date", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789"},
      {"tag decides over date",
       {{"If-None-Match", "\"old\""}, {"If-Modified-Since", date}},
       200,
       "0123456789"},
      {"range, current tag", {{"Range", "bytes=2-3"}, {"If-Range", tag}}, 206, "23"},
      {"range, stale tag", {{"Range", "bytes=2-3"}, {"If-Range", "\"old\""}}, 200, "0123456789"},
      {"range, weak tag", {{"Range", "bytes=2-3"}, {"If-Range", "W/" + tag}}, 200, "0123456789"},
      {"range, current date", {{"Range", "bytes=2-3"}, {"If-Range", date}}, 206, "23"},
      {"range, stale date",
       {{"Range", "bytes=2-3"}, {"If-Range", "Wed, 31 Dec 2025 00:00:00 GMT"}},
       200,
       "0123456789"},
      {"range, garbage", {{"Range", "bytes=2-3"}, {"If-Range", "soon"}}, 200, "0123456789"},
      {"unsatisfiable range, stale tag",
       {{"Range", "bytes=50-"}, {"If-Range", "\"old\""}},
       200,
       "0123456789"},
      {"If-Range alone", {{"If-Range", "\"old\""}}, 200, "0123456789"},
  };
  for (const auto& c : cases) {
    net::Request req = withRange(nullptr);
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    FakeWriter w;
    serveFile(w, req, path, "", false, "", true);
    EXPECT_EQ(w.status, c.status) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    // Holds for every row: a 304 needs the tag as much as a full answer, so that the client can
    // keep using its copy.
    EXPECT_EQ(w.headers.get("ETag"), tag) << c.what;
    // A 304 has no body, so it must not announce a length, but it still renews the caching rule.
    if (c.status == 304) {
      EXPECT_FALSE(w.headers.has("Content-Length")) << c.what;
      EXPECT_EQ(w.headers.get("Cache-Control"), "private, max-age=3600") << c.what;
    }
    if (c.status == 200) {
      EXPECT_FALSE(w.headers.has("Content-Range")) << c.what;
    }
  }

  // Another version of the same size and time is another tag: a download
  // resumed against it starts over.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Also ten bytes, and set back to the same time below, so a tag made of size and modification
  // time alone would match the old one.
  std::ofstream(path) << "abcdefghij";
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // If the old tag were accepted, the client would get "fghij" and append it to the "01234" it
  // already has, mixing two versions.
  net::Request resume = withRange("bytes=5-");
  resume.headers.add("If-Range", tag);
  FakeWriter again;
  serveFile(again, resume, path, "", false, "", true);
  EXPECT_NE(again.headers.get("ETag"), tag);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "abcdefghij");
}

TEST(ServeContent, EmbeddedBytesCarryTheirVersion) {
  // The time given here goes into Last-Modified only, as the last check below shows.
  Validators a = bytesValidators("body{}", 1767225600);
  EXPECT_EQ(a.etag, bytesValidators("body{}", 1).etag);  // the bytes decide, not the time
  EXPECT_NE(a.etag, bytesValidators("body{ }", 1767225600).etag);
  net::Request req = withRange(nullptr);
  req.headers.add("If-None-Match", a.etag);
  FakeWriter w;
  // The validators come in as the last argument, since content in memory has no file to take them
  // from. The request carries the matching tag, so the answer is 304 and keeps the caching rule
  // passed in.
  serveContent(w, req, "style.css", 6, ContentSource::memory("body{}"), false, "no-cache", false, a);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
}

}  // namespace
}  // namespace wf
