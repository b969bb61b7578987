/*
 * Follows a received file from the name its sender gave to its place on disk. The name tests are
 * tables over functions that need no disk; the others work in a new TempDir and mostly compare its
 * whole listing, so a leftover partial file or a stray extra fails them. FakeBody and Upload stand
 * in for the network: they hand receiveToDir a request whose body comes in short reads and can
 * break off. receiveToDir is tested last as a whole, after the free-name search, the final move
 * and the file time on their own.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "core/intake/placement.h"
#include "core/naming.h"
#include "core/text.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace wf {
namespace {

using test::TempDir;

using test::slurp;

// A request body served in small pieces, optionally breaking after the data.
class FakeBody : public net::BodySource {
 public:
  FakeBody(std::string data, bool breakAtEnd) : data_(std::move(data)), break_(breakAtEnd) {}
  net::IoResult read(char* buf, size_t n) override {
    // Zero bytes without an error is a proper end of the body, and zero bytes with Closed is a
    // lost connection. Either comes only after all the data has been handed out.
    if (pos_ == data_.size()) return {0, break_ ? net::IoError::Closed : net::IoError::None};
    // Three bytes at most for each call, so "hello" arrives as "hel" and "lo" and a reader that
    // calls only once gets caught.
    size_t k = std::min({n, data_.size() - pos_, size_t{3}});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return {k, net::IoError::None};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool break_;
};

// req.body points at the body member of the same object, so an Upload has to stay where it was
// built and outlive the call that reads it; a copy would still point into the first one.
struct Upload {
  FakeBody body;
  net::Request req;
  Upload(std::string data, bool breaks = false) : body(std::move(data), breaks) { req.body = &body; }
};

// Only the part after the last slash or backslash counts, so "dir/" is empty and becomes "file".
// Reserved device names are matched without regard to case up to the first dot: "aux.tar.gz" gets
// an underscore, while "console.txt" and ".con" do not.
TEST(SanitizeName, Table) {
  // Names with a zero byte are built with an explicit length, because a plain literal would end at
  // that byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\b.txt", "b.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"<x>|\"*", "_x____"},
      {std::string("a\x01\nb\x1f") + "\x7f", "a__b_\x7f"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"report. . .", "report"},
      {"   ", "file"},
      {"...", "file"},
      {"", "file"},
      {"..", "file"},
      {"dir/", "file"},
      {"\xC2\xA0 name.txt \xE3\x80\x80", "name.txt"},
      {"con.txt", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {".con", ".con"},
      {"nul", "_nul"},
      // A received file must never look like one of our partial files.
      {".0123456789ab.wfpart", ".0123456789ab.wfpart_"},
      {"movie.WFPART", "movie.WFPART_"},
      {".wfpart", ".wfpart_"},
      {"x.wfpart.txt", "x.wfpart.txt"},
      // Invalid UTF-8 cannot be normalised; its bytes become U+FFFD.
      {"a\xff.txt", "a\xEF\xBF\xBD.txt"},
      // Invisible reordering and joining characters: "photo\u202Egpj.exe"
      // would show as "photoexe.jpg".
      {"photo\u202Egpj.exe", "photo_gpj.exe"},
      {"a\u200Bb\u2066c\u2069\uFEFF.txt", "a_b_c__.txt"},
      {"\u061Cx\u200Fy\u2064", "_x_y_"},
      {"a\u00ADb\u034Fc\u180Ed\u3164e\U000E0041f\u2028g\u2029.txt", "a_b_c_d_e_f_g_.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST(SanitizeName, NormalisesToPrecomposedForm) {
  // "Việt" with the base letters followed by combining marks.
  std::string decomposed = "Vie\xCC\xA3\xCC\x82t.txt";
  // The e and its two marks become one code point of three bytes. Without this, names that look
  // the same could differ in bytes and count as two different files.
  EXPECT_EQ(SanitizeName(decomposed), "Vi\xE1\xBB\x87t.txt");
}

TEST(SanitizeName, LongNamesKeepTheirExtension) {
  std::string stem(300, 'a');
  // The cap is 180 code points: ".jpeg" takes 5, which leaves 175 for the stem.
  EXPECT_EQ(SanitizeName(stem + ".jpeg"), std::string(175, 'a') + ".jpeg");
  std::string ext = "." + std::string(29, 'e');
  // The extension has 30 code points and is itself cut to 20, dot included, so 160 remain for the
  // stem.
  EXPECT_EQ(SanitizeName(stem + ext), std::string(160, 'a') + ext.substr(0, 20));
  EXPECT_EQ(SanitizeName(std::string(181, 'b')), std::string(180, 'b'));
}

TEST(SanitizeName, LongMultiByteNamesFitTheByteLimit) {
  std::string e = "\xE1\xBB\x87";  // ệ, three bytes
  std::string stem;
  // Under the cap of 180 code points but far over 240 bytes, so only the byte limit can do the
  // cutting here.
  for (int i = 0; i < 170; ++i) stem += e;  // 170 code points, 510 bytes
  std::string out = SanitizeName(stem + ".jpg");
  EXPECT_LE(out.size(), 240u);
  EXPECT_TRUE(out.ends_with(".jpg"));
  EXPECT_EQ(out.size() % 3, 1u);  // whole code points only: 3k + ".jpg"
  // ".jpg" leaves 236 bytes, and 236 / 3 gives 78 whole letters: 234 + 4 = 238. Filling up to 240
  // would split a letter.
  EXPECT_EQ(out.size(), 3 * 78 + 4);

  // Four-byte code points in a 20-code-point extension still leave a name.
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string ext = ".";
  for (int i = 0; i < 30; ++i) ext += emoji;
  std::string out2 = SanitizeName(std::string(300, 'a') + ext);
  EXPECT_LE(out2.size(), 240u);
  // The 20 includes the dot: 19 emoji of four bytes and the dot are 77 bytes, so a stem of 160
  // letters still fits at 237.
  EXPECT_EQ(runeCount(Extname(out2)), 20u);
}

TEST(SanitizeName, BothCapsHoldTogether) {
  // Two-byte letters in long extensions: cutting for bytes must not keep a
  // piece of the extension and so pass the code point cap.
  for (size_t stemLen : {1u, 60u, 100u, 150u, 200u}) {
    for (size_t extLen : {5u, 19u, 40u, 100u}) {
      std::string ext = ".";
      // Two bytes but one code point, so the two caps are reached at different lengths.
      for (size_t i = 0; i < extLen; ++i) ext += "\xC3\xA9";  // é
      std::string out = SanitizeName(std::string(stemLen, 'a') + ext);
      // Names the failing pair in the output, for example "200/40".
      SCOPED_TRACE(std::to_string(stemLen) + "/" + std::to_string(extLen));
      EXPECT_LE(runeCount(out), 180u);
      EXPECT_LE(out.size(), 240u);
    }
  }
}

TEST(SanitizeName, PathologicalInputStaysFast) {
  std::string name(100000, ' ');
  name += "x";
  name += std::string(100000, '.');
  // Trimming has to come before the length cut: the first 180 characters are all spaces and would
  // give "file". No time is measured; a trim that shifts the rest of the string for each space
  // would show as a test that drags.
  EXPECT_EQ(SanitizeName(name), "x");
}

// Leading dots do not start an extension, so ".bashrc" and "...jpg" have none while "..a.b" has
// ".b". A lone dot at the end is returned as ".", dots in a folder part are ignored, and the case
// is kept.
TEST(Extname, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a.tar.gz", ".gz"}, {".bashrc", ""},    {"a..b", ".b"},         {"name.", "."}, {"...jpg", ""},
      {"README", ""},      {"dir.d/file", ""}, {"dir\\x.PNG", ".PNG"}, {"", ""},       {"photo.jpg", ".jpg"},
      {"..a.b", ".b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Extname(c.in), c.want) << c.in;
}

// Kind knows only image and video; audio counts as "file" like the rest. The lookup ignores case
// and needs a real extension, so "jpg" and ".png" fall back to the general type.
TEST(MimeOf, TypesAndKinds) {
  struct Case {
    std::string name, mime, kind;
  } cases[] = {
      {"Photo.JPG", "image/jpeg", "image"},
      {"scan.heic", "image/heic", "image"},
      {"x.svg", "image/svg+xml", "image"},
      {"clip.MOV", "video/quicktime", "video"},
      {"a.3gp", "video/3gpp", "video"},
      {"song.mp3", "audio/mpeg", "file"},
      {"notes.txt", "text/plain; charset=utf-8", "file"},
      {"data.json", "application/json; charset=utf-8", "file"},
      {"archive.tar.gz", "application/octet-stream", "file"},
      {"jpg", "application/octet-stream", "file"},
      {".png", "application/octet-stream", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MimeOf(c.name), c.mime) << c.name;
    EXPECT_EQ(MediaKind(c.name), c.kind) << c.name;
  }
}

TEST(UniquePath, NumbersTakenNames) {
  TempDir d;
  // Only picks a name and creates nothing, which is why the test has to put the file there itself
  // before the next call.
  EXPECT_EQ(*uniquePath(d.path(), "photo.jpg"), d.sub("photo.jpg"));
  d.put("photo.jpg");
  d.put("photo (1).jpg");
  EXPECT_EQ(*uniquePath(d.path(), "photo.jpg"), d.sub("photo (2).jpg"));
  d.put("archive.tar.gz");
  // The number goes before the last extension only. ".bashrc" has none, so there it goes at the
  // end.
  EXPECT_EQ(*uniquePath(d.path(), "archive.tar.gz"), d.sub("archive.tar (1).gz"));
  d.put(".bashrc");
  EXPECT_EQ(*uniquePath(d.path(), ".bashrc"), d.sub(".bashrc (1)"));
  ::mkdir(d.sub("README").c_str(), 0755);
  // A folder takes the name just as a file does.
  EXPECT_EQ(*uniquePath(d.path(), "README"), d.sub("README (1)"));
  // A dangling link is an entry too.
  ASSERT_EQ(::symlink("/nonexistent/target", d.sub("link.txt").c_str()), 0);
  EXPECT_EQ(*uniquePath(d.path(), "link.txt"), d.sub("link (1).txt"));
}

TEST(UniquePath, FailedLookupEndsTheSearch) {
  TempDir d;
  d.put("notadir");
  // Looking up a name below a regular file fails for a reason other than "not there". Reading that
  // as taken would try number after number, and reading it as free would return a path that cannot
  // be used.
  Result<std::string> r = uniquePath(d.sub("notadir"), "a.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 500);
}

TEST(PlaceFile, NeverReplacesAndLeavesNoPartial) {
  TempDir d;
  d.put("a.txt", "old");
  d.put(".0123456789ab.wfpart", "new");
  Result<std::string> r = placeFile(d.sub(".0123456789ab.wfpart"), d.path(), "a.txt");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, d.sub("a (1).txt"));
  EXPECT_EQ(slurp(d.sub("a.txt")), "old");
  EXPECT_EQ(slurp(d.sub("a (1).txt")), "new");
  // The partial's old name is gone, so the file was moved and not copied.
  EXPECT_EQ(d.names(), (std::set<std::string>{"a.txt", "a (1).txt"}));
}

TEST(PlaceFile, MissingPartialIsAnError) {
  TempDir d;
  EXPECT_FALSE(placeFile(d.sub(".0123456789ab.wfpart"), d.path(), "a.txt").ok());
  // A failed move may not leave an empty "a.txt" behind as a reserved name.
  EXPECT_TRUE(d.names().empty());
}

TEST(SetModTime, MillisecondsAndIgnoredValues) {
  TempDir d;
  d.put("f");
  setModTime(d.sub("f"), 1700000000123);
  struct stat st {};
  ::stat(d.sub("f").c_str(), &st);
  // 1700000000123 ms is 1700000000 s and 123000000 ns; the fraction is expected only where the
  // platform keeps fine file times.
  EXPECT_EQ(statMtimeNs(st), 1700000000'000'000'000 + (test::kFineFileTimes ? 123'000'000 : 0));
  EXPECT_EQ(st.st_atime, 1700000000);
  // Zero and negative values mean that no time was sent, so the time set above has to survive both
  // calls.
  setModTime(d.sub("f"), 0);
  setModTime(d.sub("f"), -5);
  ::stat(d.sub("f").c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST(UploadHeaders, NameLengthAndModTime) {
  // The name is decoded before it is sanitized, so "..%2F..%2Fx" ends as "x"; a bad escape or
  // broken UTF-8 gives "file", and a plus sign stays a plus. Times must be whole positive numbers
  // up to 9007199254740991, in any notation: "1e3" is 1000, while "1.5" and one above the limit
  // give 0.
  struct Case {
    const char* fileName;  // nullptr: header absent
    const char* lastMod;
    std::string wantName;
    int64_t wantMod;
  } cases[] = {
      {"%E1%BA%A2nh%20m%E1%BB%9Bi.jpg", "1700000000000", "\xE1\xBA\xA2nh m\xE1\xBB\x9Bi.jpg", 1700000000000},
      {"a+b.txt", " 42 ", "a+b.txt", 42},
      {"%zz.txt", "", "file", 0},
      {"%E0%A4", "abc", "file", 0},
      {"", "1.5", "file", 0},
      {nullptr, nullptr, "file", 0},
      {"..%2F..%2Fx", "-5", "x", 0},
      {"x", "9007199254740992", "x", 0},
      {"x", "9007199254740991", "x", 9007199254740991},
      {"x", "1e3", "x", 1000},
  };
  for (const auto& c : cases) {
    net::Request req;
    if (c.fileName) req.headers.add("X-File-Name", c.fileName);
    if (c.lastMod) req.headers.add("X-Last-Modified", c.lastMod);
    UploadHeaders h = uploadHeaders(req);
    EXPECT_EQ(h.name, c.wantName) << (c.fileName ? c.fileName : "(none)");
    EXPECT_EQ(h.lastModMs, c.wantMod) << (c.lastMod ? c.lastMod : "(none)");
    // No length was declared, which -1 keeps apart from a declared length of 0.
    EXPECT_EQ(h.declaredLen, -1);
  }
  net::Request req;
  req.headers.add("Content-Length", "12");
  // No parser runs here, so the header and the parsed field are set by hand to agree.
  req.contentLength = 12;
  EXPECT_EQ(uploadHeaders(req).declaredLen, 12);
}

TEST(ReceiveToDir, StoresBodyUnderAFreeName) {
  TempDir d;
  std::string dir = d.sub("new/sub");  // created on demand
  Upload u("hello");
  Result<SavedFile> r = receiveToDir(u.req, dir, "a.txt", 5, 1700000000500);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->path, dir + "/a.txt");
  EXPECT_EQ(r->name, "a.txt");
  EXPECT_EQ(r->size, 5);
  EXPECT_EQ(slurp(r->path), "hello");
  struct stat st {};
  ::stat(r->path.c_str(), &st);
  // 1700000000500 ms is half a second later, but st_mtime holds whole seconds.
  EXPECT_EQ(st.st_mtime, 1700000000);

  Upload again("bye");
  Result<SavedFile> r2 = receiveToDir(again.req, dir, "a.txt", 3, 0);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->name, "a (1).txt");
  EXPECT_EQ(slurp(dir + "/a.txt"), "hello");
}

TEST(ReceiveToDir, FailuresLeaveNothingBehind) {
  TempDir d;
  {
    Upload u("abc");
    // -1 is the value uploadHeaders gives when no length was declared, so the upload is refused
    // with 411.
    Result<SavedFile> r = receiveToDir(u.req, d.path(), "a.txt", -1, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 411);
    EXPECT_EQ(r.error().message, "Thiếu Content-Length");
  }
  {
    Upload u("abc");
    // The body ends properly after 3 of the 5 declared bytes, so the message counts them. The next
    // case breaks the connection instead and is reported as cancelled by the sender.
    Result<SavedFile> r = receiveToDir(u.req, d.path(), "a.txt", 5, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(r.error().message, "Thiếu dữ liệu (3/5 byte)");
  }
  {
    Upload u("abcde", /*breaks=*/true);
    Result<SavedFile> r = receiveToDir(u.req, d.path(), "a.txt", 10, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Người gửi đã huỷ");
  }
  // One check for all three cases: neither a final file nor a partial may remain.
  EXPECT_TRUE(d.names().empty());
}

TEST(ReceiveToDir, ConcurrentSameNameGetDistinctFiles) {
  TempDir d;
  constexpr int kN = 6;
  std::vector<std::string> got(kN);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all uploads before
    // got is read. Each thread writes only its own slot, which needs no lock.
    std::vector<std::jthread> threads;
    threads.reserve(kN);
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([&, i] {
        Upload u(std::string(1000 + i, 'a' + i));
        Result<SavedFile> r = receiveToDir(u.req, d.path(), "a.txt", 1000 + i, 0);
        if (r.ok()) got[i] = r->name;
      });
    }
  }
  std::set<std::string> names(got.begin(), got.end());
  EXPECT_EQ(names.size(), size_t{kN});
  EXPECT_TRUE(names.count("a.txt"));
  EXPECT_TRUE(names.count("a (1).txt"));
  // A failed upload leaves an empty string in got, which could still pass as one distinct name
  // above; comparing with the real listing rules that out.
  EXPECT_EQ(d.names(), names);
}

// A partial is a dot, at least 12 lowercase hex digits and ".wfpart" with nothing after it. Eleven
// digits, capital letters or a further extension mean the file belongs to someone else and stays.
TEST(CleanPartials, DeletesOnlyOurPartialNames) {
  TempDir d;
  for (const char* n : {".0123456789ab.wfpart", ".0123456789abcdef01234567.wfpart"}) d.put(n);
  std::set<std::string> kept = {".wfpart",
                                ".0123456789AB.wfpart",
                                ".0123456789a.wfpart",
                                "x.wfpart",
                                "photo.wfpart_",
                                ".0123456789ab.wfpart.txt",
                                "keep.txt",
                                "sub"};
  for (const auto& n : kept)
    if (n != "sub") d.put(n);
  ::mkdir(d.sub("sub").c_str(), 0755);
  // A proper partial name one level down, which stays because the sweep does not enter subfolders.
  d.put("sub/.0123456789ab.wfpart");
  cleanPartials(d.path());
  EXPECT_EQ(d.names(), kept);
  EXPECT_TRUE(::access(d.sub("sub/.0123456789ab.wfpart").c_str(), F_OK) == 0);
  cleanPartials(d.sub("missing"));  // ignored
}

}  // namespace
}  // namespace wf
