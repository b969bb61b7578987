// The wallpaper: upload, serving to hosts and guests, removal, the theme event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

// A body of n bytes.
std::string filled(size_t n) {
  std::string s;
  s.resize(n, 'x');
  return s;
}

class WallpaperApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  test::SimpleResponse put(const std::string& type, const std::string& body) {
    return srv.host("PUT", "/api/theme/wallpaper", body, {{"X-WF-Client", "1"}, {"Content-Type", type}});
  }
  int wallpaperFiles() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(srv.stateDir()))
      n += e.path().filename().string().starts_with("wallpaper-");
    return n;
  }
  test::FakeClock clock;  // the version is the time of the upload
  test::TestServer srv{[this] {
    ServerOptions o;
    o.clock = &clock;
    return o;
  }()};
};

TEST_F(WallpaperApi, SetServeReplaceAndRemove) {
  EXPECT_EQ(srv.host("GET", "/api/theme/wallpaper").body, R"({"error":"Chưa đặt hình nền"})");
  test::SseClient guest(test::kGuestTarget, srv.port(), "/api/events?k=" + srv.token() + "&client=guest-0001",
                        test::kGuestSource);
  ASSERT_EQ(guest.status(), 200);
  guest.next();  // retry
  guest.next();  // outbox
  EXPECT_EQ(guest.next(), "event: theme\ndata: {\"wallpaper\":0}");

  auto set = put("image/PNG; charset=binary", "png-bytes");
  ASSERT_EQ(set.status, 200) << set.body;
  auto v = parseJSON(set.body)->as_object().at("theme").as_object().at("wallpaper").to_number<int64_t>();
  EXPECT_GT(v, 0);
  EXPECT_EQ(guest.next(), "event: theme\ndata: {\"wallpaper\":" + std::to_string(v) + "}");

  auto got = srv.host("GET", "/api/theme/wallpaper?v=" + std::to_string(v));
  EXPECT_EQ(got.body, "png-bytes");
  EXPECT_EQ(got.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=31536000, immutable");
  auto fromGuest = srv.guest("GET", "/api/theme/wallpaper");
  EXPECT_EQ(fromGuest.body, "png-bytes");
  EXPECT_EQ(srv.guest("PUT", "/api/theme/wallpaper", "x").status, 404);

  clock.advance(std::chrono::milliseconds(5));
  ASSERT_EQ(put("image/jpeg", "jpeg-bytes").status, 200);
  EXPECT_EQ(wallpaperFiles(), 1);  // the old version is deleted
  auto del = srv.host("DELETE", "/api/theme/wallpaper");
  EXPECT_EQ(del.body, R"({"ok":true,"theme":{"wallpaper":0}})");
  EXPECT_EQ(wallpaperFiles(), 0);
  // Removing it again writes nothing (the settings are saved by replacing
  // the file, which would change its inode), and the pages still hear it.
  auto inode = [&] {
    struct stat st {};
    return ::stat((srv.stateDir() + "/config.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t saved = inode();
  EXPECT_EQ(srv.host("DELETE", "/api/theme/wallpaper").status, 200);
  EXPECT_EQ(inode(), saved);
  guest.next();  // the replaced image
  EXPECT_EQ(guest.next(), "event: theme\ndata: {\"wallpaper\":0}");
  EXPECT_EQ(guest.next(), "event: theme\ndata: {\"wallpaper\":0}");
  EXPECT_EQ(srv.host("POST", "/api/theme/wallpaper").status, 405);
}

TEST_F(WallpaperApi, RefusesOtherTypesAndLargeImages) {
  auto bad = put("text/html", "<script>");
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(bad.body, R"({"error":"Chỉ dùng được ảnh JPG, PNG, WebP, GIF hoặc AVIF"})");
  auto big = put("image/png", filled(26'214'401));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"Ảnh nền tối đa 25 MB"})");
  EXPECT_EQ(wallpaperFiles(), 0);
  EXPECT_EQ(put("image/png", filled(26'214'400)).status, 200);
}

}  // namespace
}  // namespace wf
