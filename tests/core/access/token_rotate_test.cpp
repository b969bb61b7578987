// POST /api/token/rotate: a new access token, and everyone who held the old
// one is let go while their unfinished uploads stay resumable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/hub/server.h"
#include "core/json.h"
#include "core/net/fd_flags.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/qr_decode.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using test::obj;
using test::str;

const std::string kRefused = R"({"error":"Thiếu mã kết nối. Hãy quét lại mã QR trên máy tính."})";

class TokenRotate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  // A guest request carrying token in the query (or nowhere when empty) and
  // extra header lines.
  test::RawResponse guest(const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body = "", const std::string& extra = "") {
    std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    std::string target = path + sep + "client=guest-0001" + (token.empty() ? "" : "&k=" + token);
    return srv.guestRaw(method + " " + target + " HTTP/1.1\r\nHost: " + test::kGuestTarget +
                        "\r\nX-WF-Client: t\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
  }
  std::string rotate() {
    auto r = srv.host("POST", "/api/token/rotate");
    EXPECT_EQ(r.status, 200) << r.body;
    return str(obj(r.body), "token");
  }
  std::string guestStream(const std::string& token) {
    return "/api/events?k=" + token + "&client=guest-0001";
  }

  test::TestServer srv;
};

TEST_F(TokenRotate, LetsGoOfGuestsAndTheNewLinkResumesTheirUploads) {
  const std::string old = srv.token();
  test::SseClient host("127.0.0.1", srv.port(), "/api/events", "", "X-WF-Client: t\r\n");
  ASSERT_EQ(host.status(), 200);

  // A guest with an unfinished upload and an open stream.
  auto created = guest("POST", "/api/uploads", old, R"({"name":"film.bin","size":10})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = str(obj(created.body), "id");
  ASSERT_EQ(guest("POST", "/api/uploads/" + id + "?offset=0", old, "hello").status, 200);
  test::SseClient stream(test::kGuestTarget, srv.port(), guestStream(old), test::kGuestSource);
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(
      host.waitFor("devices", [](const std::string& d) { return d.find("\"online\":true") != d.npos; }));

  auto before = std::chrono::steady_clock::now();
  const std::string fresh = rotate();
  EXPECT_EQ(fresh.size(), 24u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
  EXPECT_NE(fresh, old);

  // At once: the stream ends, the host pages hear the token and an empty
  // device list, and the file holds the new token.
  EXPECT_TRUE(stream.waitClosed(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(
      host.waitFor("token", [&](const std::string& d) { return d == R"({"token":")" + fresh + "\"}"; }));
  EXPECT_TRUE(host.waitFor("devices", [](const std::string& d) { return d == "[]"; }));
  EXPECT_EQ(str(obj(test::slurp(srv.stateDir() + "/config.json")), "token"), fresh);
  EXPECT_EQ(str(obj(srv.host("GET", "/api/state").body), "token"), fresh);

  // The old token is refused wherever a guest may carry it.
  struct Case {
    std::string method, path, token, extra;
  } refused[] = {
      {"GET", "/api/state", old, ""},
      {"GET", "/api/events", old, ""},
      {"GET", "/api/uploads", old, ""},
      {"POST", "/api/uploads/" + id + "?offset=5", old, ""},
      {"GET", "/api/state", "", "X-WF-Token: " + old + "\r\n"},
      {"GET", "/api/state", "", "Cookie: wf_k=" + old + "\r\n"},
      {"POST", "/api/token/rotate", old, ""},
  };
  for (const auto& c : refused) {
    auto r = guest(c.method, c.path, c.token, "", c.extra);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << " " << c.extra;
    EXPECT_EQ(r.body, kRefused) << c.path;
  }
  EXPECT_EQ(marshal(srv.server().deviceList()), "[]");

  // Joining again through the new link: the upload goes on from its offset.
  auto pending = guest("GET", "/api/uploads/" + id, fresh);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_NE(pending.body.find("\"offset\":5"), std::string::npos) << pending.body;
  auto done = guest("POST", "/api/uploads/" + id + "?offset=5", fresh, "world");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(test::slurp(srv.saveDir() + "/film.bin"), "helloworld");
  test::SseClient again(test::kGuestTarget, srv.port(), guestStream(fresh), test::kGuestSource);
  EXPECT_EQ(again.status(), 200);

  // The QR card's drawing carries the new link.
  if (test::qrToolsAvailable()) {
    auto qr = srv.host("GET", "/api/qr?ip=10.1.2.3");
    EXPECT_EQ(test::decodeSvgQr(qr.body),
              "http://10.1.2.3:" + std::to_string(srv.port()) + "/?k=" + fresh + "\n");
  }
}

// A socket from the guest address to the core.
int guestSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, test::kGuestSource, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, test::kGuestTarget, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Everything the server sends until it closes (or 5 s of silence).
std::string readToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// What runs under the old token when it is replaced ends with it: a chunk
// still arriving places nothing, a download still leaving stops.
TEST_F(TokenRotate, CutsTheChunksAndDownloadsRunningUnderTheOldToken) {
  const std::string old = srv.token();
  auto created = guest("POST", "/api/uploads", old, R"({"name":"film.bin","size":10})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = str(obj(created.body), "id");
  const std::string big(32 << 20, 'z');
  ASSERT_EQ(
      srv.host("POST", "/api/outbox/guest-0001", big, {{"X-WF-Client", "t"}, {"X-File-Name", "big.bin"}})
          .status,
      200);
  auto state = obj(guest("GET", "/api/state", old).body);
  const std::string item(state.at("outbox").as_array().at(0).as_object().at("id").as_string());

  // Half a chunk sent, and a download begun and barely read.
  int chunk = guestSocket(srv.port());
  ASSERT_GE(chunk, 0);
  std::string head = "POST /api/uploads/" + id + "?offset=0&client=guest-0001&k=" + old +
                     " HTTP/1.1\r\nHost: " + test::kGuestTarget +
                     "\r\nX-WF-Client: t\r\nContent-Length: 10\r\n\r\nhello";
  ASSERT_EQ(::send(chunk, head.data(), head.size(), net::kSendFlags), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(test::delivered(chunk));
  int download = guestSocket(srv.port());
  ASSERT_GE(download, 0);
  std::string get = "GET /api/outbox/" + item + "?client=guest-0001&k=" + old +
                    " HTTP/1.1\r\nHost: " + test::kGuestTarget + "\r\n\r\n";
  ASSERT_EQ(::send(download, get.data(), get.size(), net::kSendFlags), static_cast<ssize_t>(get.size()));
  char first[4096];
  ASSERT_GT(::recv(download, first, sizeof first, 0), 0);
  // Both requests are running before the token changes.
  ASSERT_TRUE(test::eventually([&] { return srv.server().runningGuestRequests() == 2; }));

  const std::string fresh = rotate();
  (void)::send(chunk, "world", 5, net::kSendFlags);
  std::string answer = readToEnd(chunk);
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_FALSE(std::filesystem::exists(srv.saveDir() + "/film.bin"));
  EXPECT_LT(readToEnd(download).size(), big.size());
  ::close(chunk);
  ::close(download);
  // The upload waits for the new link, at most where the cut left it.
  auto pending = guest("GET", "/api/uploads/" + id, fresh);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(pending.body.find("\"done\":true"), std::string::npos) << pending.body;
}

TEST_F(TokenRotate, OnlyTheHostMayRotate) {
  const std::string old = srv.token();
  // A guest gets what any unknown path gets; the LAN without a token and a
  // host request without the client header are refused as elsewhere.
  auto g = guest("POST", "/api/token/rotate", old);
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, R"({"error":"Không tìm thấy"})");
  EXPECT_EQ(guest("POST", "/api/token/rotate", "").status, 401);
  EXPECT_EQ(srv.host("POST", "/api/token/rotate", "", {}).status, 403);
  EXPECT_EQ(srv.host("GET", "/api/token/rotate").status, 404);
  EXPECT_EQ(srv.server().token(), old);
  EXPECT_EQ(guest("GET", "/api/state", old).status, 200);

  // Each rotation makes a token no earlier one had.
  std::string a = rotate(), b = rotate();
  EXPECT_NE(a, b);
  EXPECT_EQ(guest("GET", "/api/state", a).status, 401);
  EXPECT_EQ(guest("GET", "/api/state", b).status, 200);
}

TEST_F(TokenRotate, AnAcceptedPairingDoesNotHandOutTheNewToken) {
  auto device = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return srv.guestRaw(method + " " + target + " HTTP/1.1\r\nHost: " + test::kGuestTarget +
                        "\r\nX-WF-Client: app\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  auto asked = device("POST", "/api/pair", R"({"client":"phone-app-0001","name":"Pixel","os":"android"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string id = str(obj(asked.body), "id");
  ASSERT_EQ(srv.host("POST", "/api/pair/respond", R"({"id":")" + id + R"(","accept":true})").status, 200);
  EXPECT_EQ(device("GET", "/api/pair/" + id).body, R"({"state":"accepted","token":")" + srv.token() + "\"}");

  std::string fresh = rotate();
  EXPECT_EQ(device("GET", "/api/pair/" + id).status, 404);
  // A request the host answers after the change hands out the new one.
  asked = device("POST", "/api/pair", R"({"client":"phone-app-0002","name":"Pixel","os":"android"})");
  const std::string later = str(obj(asked.body), "id");
  ASSERT_EQ(srv.host("POST", "/api/pair/respond", R"({"id":")" + later + R"(","accept":true})").status, 200);
  EXPECT_EQ(device("GET", "/api/pair/" + later).body, R"({"state":"accepted","token":")" + fresh + "\"}");
}

}  // namespace
}  // namespace wf
