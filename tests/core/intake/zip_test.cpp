// A queued folder as one ZIP archive, checked by independent readers
// (Python's zipfile and unzip): names, folders, bytes, a resumed download,
// and the ZIP64 records past 4 GiB made cheap by a sparse file.
#include "core/intake/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/json.h"
#include "core/values.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

namespace fs = std::filesystem;
using test::slurp;

// The parent folders are made first, so a caller can name a nested path such as out/whole.zip in
// one step; a file already there is overwritten.
void spit(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Maps each regular file below root, by its path relative to root, to its bytes, so two trees
// compare with one ==. Folders get no entry of their own: an empty one would go unnoticed.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path().string());
  return out;
}

// Python's zipfile checks every CRC and extracts; unzip tests on its own.
bool extractWithPython(const std::string& zip, const std::string& into) {
  // The single quotes keep a path with spaces as one shell argument, so neither path may hold a
  // single quote itself.
  std::string cmd =
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None; z.extractall(sys.argv[2])' '" +
      zip + "' '" + into + "'";
  // A failed assert, an exception or a missing python3 ends in a nonzero status, so each of them
  // reads as false.
  return std::system(cmd.c_str()) == 0;
}

TEST(ZipDownload, AFolderQueuedForAGuestDownloadsAsOneZipAndResumes) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::TempDir d;
  std::string big(300'000, '\0');
  // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so bytes
  // resumed at a wrong offset show up. At i = 256 the sum is 1792 + 1, stored as 1, while i = 0
  // stores 0.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  spit(d.sub("Chuyến đi/a.txt"), "top");
  spit(d.sub("Chuyến đi/sub/a.txt"), "inner");
  spit(d.sub("Chuyến đi/Ngày 1/trống.txt"), "");
  spit(d.sub("Chuyến đi/Ngày 1/ảnh.bin"), big);
  test::TestServer s;
  ASSERT_EQ(s.guest("GET", "/api/state?name=Phone", "", "guest-0001").status, 200);
  auto st = s.host("POST", "/api/stage", R"({"paths":[")" + d.sub("Chuyến đi") + R"("],"window":false})");
  std::string id(test::obj(st.body).at("id").as_string());
  ASSERT_EQ(s.host("POST", "/api/stage/" + id + "/send", R"({"deviceId":"guest-0001"})").status, 200);
  auto outbox = test::obj(s.guest("GET", "/api/state", "", "guest-0001").body).at("outbox").as_array();
  // One entry per file, the empty one included, and none for the folders themselves.
  ASSERT_EQ(outbox.size(), 4u);
  EXPECT_EQ(outbox[0].as_object().at("dir").as_string(), "Chuyến đi/Ngày 1");

  const std::string url = "/api/outbox/folder/" + encodeURIComponent("Chuyến đi");
  auto whole = s.guest("GET", url, "", "guest-0001");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  spit(d.sub("out/whole.zip"), whole.body);
  ASSERT_TRUE(extractWithPython(d.sub("out/whole.zip"), d.sub("out/x")));
  std::map<std::string, std::string> want;
  // The archive's names start with the queued folder while tree() leaves its root out: sub/a.txt
  // is expected as Chuyến đi/sub/a.txt.
  for (const auto& [k, v] : tree(d.sub("Chuyến đi"))) want["Chuyến đi/" + k] = v;
  EXPECT_EQ(tree(d.sub("out/x")), want);
  EXPECT_EQ(std::system(("unzip -tqq '" + d.sub("out/whole.zip") + "' >/dev/null").c_str()), 0);

  // A download cut in the middle of a file's bytes goes on with Range.
  const size_t cut = whole.body.size() / 2;
  auto rest = s.guest("GET", url, "", "guest-0001", "Range: bytes=" + std::to_string(cut) + "-\r\n");
  ASSERT_EQ(rest.status, 206);
  // The last position is inclusive, hence size - 1: a 1000 byte body cut at 500 would give bytes
  // 500-999/1000.
  EXPECT_EQ(rest.headers.get("Content-Range"), "bytes " + std::to_string(cut) + "-" +
                                                   std::to_string(whole.body.size() - 1) + "/" +
                                                   std::to_string(whole.body.size()));
  // This holds only if both requests produce the same archive byte for byte; anything that varied
  // between them would break a resumed download.
  EXPECT_EQ(whole.body.substr(0, cut) + rest.body, whole.body);

  // The host page queues a folder's files with their folder in X-File-Dir.
  auto hostAdd = [&](const std::string& name, const std::string& dir, const std::string& bytes) {
    return s.host("POST", "/api/outbox/guest-0001", bytes,
                  {{"X-WF-Client", "t"},
                   {"X-File-Name", encodeURIComponent(name)},
                   {"X-File-Dir", encodeURIComponent(dir)}});
  };
  ASSERT_EQ(hostAdd("x.txt", "Khác/sub", "from the page").status, 200);
  // The first .. cancels Khác and the second climbs above the top, so the name is refused.
  EXPECT_EQ(hostAdd("y.txt", "Khác/../..", "no").status, 400);
  auto other = s.guest("GET", "/api/outbox/folder/" + encodeURIComponent("Khác"), "", "guest-0001");
  ASSERT_EQ(other.status, 200);
  spit(d.sub("out/other.zip"), other.body);
  ASSERT_TRUE(extractWithPython(d.sub("out/other.zip"), d.sub("out/o")));
  // Comparing the whole map also proves that the refused y.txt left nothing in the folder.
  EXPECT_EQ(tree(d.sub("out/o")), (std::map<std::string, std::string>{{"Khác/sub/x.txt", "from the page"}}));

  EXPECT_EQ(s.guest("GET", "/api/outbox/folder/Other", "", "guest-0001").status, 404);
  // The folder was queued for guest-0001 alone, so the same URL under another guest id finds
  // nothing.
  EXPECT_EQ(s.guest("GET", url, "", "guest-0002").status, 404);
}

// Writes the archive into a file; a long run of a source's bytes becomes a
// hole, which reads back as the zeros the sparse source holds.
class SparseSink : public net::ResponseWriter {
 public:
  // The descriptor stays the caller's to close. Both write() and sendFile() continue from its
  // current position, so the calls must come in archive order.
  explicit SparseSink(int fd) : fd_(fd) {}
  net::Headers& header() override { return h_; }
  void writeHeader(int) override {}
  Status write(std::string_view data) override {
    // A short write counts as a failure too, since nothing here retries the remainder.
    return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size())
               ? Status{}
               : internalError("write");
  }
  Status flush() override { return {}; }
  Status sendFile(int fd, int64_t offset, int64_t len) override {
    // Runs over 1 MiB are skipped without reading the source, which is right only for a source of
    // zeros. Seeking alone does not lengthen the file, so something must be written after the
    // hole.
    if (len > (1 << 20)) {
      ::lseek(fd_, len, SEEK_CUR);
      return {};
    }
    std::string buf(static_cast<size_t>(len), '\0');
    if (::pread(fd, buf.data(), buf.size(), offset) != len) return internalError("read");
    return write(buf);
  }
  bool wrote() const override { return true; }
  bool isHead() const override { return false; }

 private:
  int fd_;
  net::Headers h_;
};

TEST(ZipDownload, PastFourGiBTheArchiveUsesZip64) {
  test::TempDir d;
  // 4294967297, two more than the largest value a 32-bit ZIP size field can hold.
  const int64_t bigSize = (int64_t{1} << 32) + 1;
  {
    int fd = ::open(d.sub("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    // Sets the length without writing data, so the file reads as zeros and takes next to no disk
    // space.
    ASSERT_EQ(::ftruncate(fd, bigSize), 0);
    ::close(fd);
  }
  spit(d.sub("after.txt"), "after the big one");
  // The big file goes first so that the small one's header starts past 4 GiB; in the other order
  // its offset would fit in 32 bits.
  Result<ZipPlan> plan =
      ZipPlan::make({{"T/big.bin", d.sub("big.bin")}, {"T/after.txt", d.sub("after.txt")}});
  ASSERT_TRUE(plan) << plan.error().message;
  int out = ::open(d.sub("z.zip").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  SparseSink sink(out);
  ASSERT_TRUE(plan->write(sink, 0, plan->size()));
  ::close(out);
  // The size is computed from the plan, so it must match what was really written, the hole
  // included.
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(d.sub("z.zip"))), plan->size());
  // The reader finds both entries through the ZIP64 records and reads the
  // one that lies past 4 GiB (its offset needs them) with its CRC checked.
  std::string cmd =
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "i = z.getinfo(\"T/big.bin\"); assert i.file_size == 2**32 + 1, i.file_size; "
      "assert z.read(\"T/after.txt\") == b\"after the big one\"' '" +
      d.sub("z.zip") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace wf
