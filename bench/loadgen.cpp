// wf_loadgen: the client side of the throughput benchmark. It must never be
// the bottleneck, so request bodies leave with sendfile(2) from a source file
// that sits in the page cache, and answers are read into one reused buffer.
//
//   wf_loadgen MODE [--host H] [--port P] [--src ADDR] [options]
//   modes:
//     wf     guest uploads through POST /api/uploads and chunk requests
//            (--token T --file F --chunk BYTES --parallel N)
//     tus    tus 1.0 uploads: POST to create, PATCH chunks (--path /files)
//     raw    the whole file over one TCP connection, then wait for the
//            receiver to close (--fsync FILE: fdatasync that file after);
//            with --parallel N, upload i goes to port P+i and FILE.i
//     get    one GET of --path, or with --ranges N --range-size BYTES
//            --size TOTAL that many ranged GETs on one connection
//     peer   one file to another core's peer endpoints under --prefix: an
//            offer, then the upload's start and its chunks (--file F --chunk
//            BYTES); --prefix /api/peer straight to the core (or through a
//            proxy in front of it), /api/relay/<peer id> through the host's
//            relay. The time starts once the offer is accepted.
//     small  a guest sending --count files of --size bytes (the first bytes
//            of --file) one after another on one keep-alive connection: the
//            creation, then the file in one chunk
//     files  the stand-alone durable writer of the same files, no network:
//            each written to a temporary name, fdatasync, renamed, the
//            folder fsynced, one after another (--dir D --count --size --file)
//     durable  --parallel copies of --file written at once into --dir, each
//            with sync_file_range every 8 MiB and an fdatasync at its end
//     fanout --streams N event streams on --path, then --events E times a
//            DELETE of --trigger on another connection; each time, how long
//            until the last stream has the "theme" event it raises. A stream
//            the server closes before it begins is counted as refused; the
//            events go to those it serves.
//
// Prints one line: "bytes=<n> seconds=<s>" (raw adds "synced_seconds=<s>";
// small and files add "files=<n>"; wf with --parallel adds "start_spread_ms=<ms>"
// and "first_chunk_spread_ms=<ms>", between the first and the last upload to
// have its creation, and its first chunk, answered;
// fanout prints "streams=<n> served=<n> events=<n> median_ms=<ms>
// p99_ms=<ms> max_ms=<ms>").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string src;
  std::string token;
  std::string file;
  std::string path = "/";
  std::string prefix = "/api/peer";
  std::string fsyncPath;
  std::string dir;
  int count = 1000;
  int64_t chunk = 32 << 20;
  int parallel = 1;
  int ranges = 0;
  int64_t rangeSize = 1 << 20;
  int64_t size = 0;
  int streams = 200;
  int events = 200;
  std::string trigger = "/api/theme/wallpaper";
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "wf_loadgen: %s\n", msg.c_str());
  std::exit(1);
}

int64_t parseSize(const char* s) { return std::strtoll(s, nullptr, 10); }

Options parseArgs(int argc, char** argv) {
  if (argc < 2) die("usage: wf_loadgen wf|small|files|durable|tus|raw|peer|get|fanout [options]");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) die("missing value for " + a);
    const char* v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--src")
      o.src = v;
    else if (a == "--token")
      o.token = v;
    else if (a == "--file")
      o.file = v;
    else if (a == "--path")
      o.path = v;
    else if (a == "--prefix")
      o.prefix = v;
    else if (a == "--fsync")
      o.fsyncPath = v;
    else if (a == "--dir")
      o.dir = v;
    else if (a == "--count")
      o.count = std::atoi(v);
    else if (a == "--chunk")
      o.chunk = parseSize(v);
    else if (a == "--parallel")
      o.parallel = std::atoi(v);
    else if (a == "--ranges")
      o.ranges = std::atoi(v);
    else if (a == "--range-size")
      o.rangeSize = parseSize(v);
    else if (a == "--size")
      o.size = parseSize(v);
    else if (a == "--streams")
      o.streams = std::atoi(v);
    else if (a == "--events")
      o.events = std::atoi(v);
    else if (a == "--trigger")
      o.trigger = v;
    else
      die("unknown option " + a);
  }
  return o;
}

class Conn {
 public:
  Conn(const Options& o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    if (!o.src.empty()) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      if (inet_pton(AF_INET, o.src.c_str(), &a.sin_addr) != 1) die("bad --src");
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind " + o.src);
    }
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &d.sin_addr) != 1) die("bad --host");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0)
      die("connect " + o.host + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf_.resize(256 * 1024);
  }
  ~Conn() { ::close(fd_); }
  int fd() const { return fd_; }

  void sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("send: " + std::string(std::strerror(errno)));
      off += static_cast<size_t>(n);
    }
  }
  void sendFile(int file, int64_t offset, int64_t len) {
    off_t off = offset;
    while (len > 0) {
      ssize_t n = ::sendfile(fd_, file, &off, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("sendfile: " + std::string(std::strerror(errno)));
      len -= n;
    }
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;                            // kept only when small
    int64_t length = 0;
  };
  // Reads one response; bodies above 64 KiB are counted and dropped (chunked
  // ones, only small answers here, are kept).
  Response read() {
    Response r;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    if (first.size() < 12) die("bad status line: " + first);
    r.status = std::atoi(first.c_str() + 9);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t vs = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = vs == std::string::npos ? "" : line.substr(vs);
      }
      pos = e + 2;
    }
    if (r.status == 100) return read();
    if (auto te = r.headers.find("transfer-encoding"); te != r.headers.end() && te->second == "chunked") {
      for (;;) {
        size_t e;
        while ((e = pending_.find("\r\n")) == std::string::npos) fill();
        int64_t n = std::strtoll(pending_.c_str(), nullptr, 16);
        pending_.erase(0, e + 2);
        while (static_cast<int64_t>(pending_.size()) < n + 2) fill();
        r.body.append(pending_, 0, static_cast<size_t>(n));
        pending_.erase(0, static_cast<size_t>(n) + 2);
        if (n == 0) break;
      }
      r.length = static_cast<int64_t>(r.body.size());
      return r;
    }
    auto cl = r.headers.find("content-length");
    int64_t want = cl == r.headers.end() ? 0 : std::strtoll(cl->second.c_str(), nullptr, 10);
    r.length = want;
    bool keep = want <= 64 * 1024;
    int64_t take = std::min<int64_t>(want, static_cast<int64_t>(pending_.size()));
    if (keep) r.body = pending_.substr(0, static_cast<size_t>(take));
    pending_.erase(0, static_cast<size_t>(take));
    want -= take;
    while (want > 0) {
      ssize_t n = ::recv(fd_, buf_.data(), static_cast<size_t>(std::min<int64_t>(want, buf_.size())), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("connection closed in a body");
      if (keep) r.body.append(buf_.data(), static_cast<size_t>(n));
      want -= n;
    }
    return r;
  }
  // Waits until the peer closes.
  void drainToEnd() {
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

 private:
  void fill() {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n <= 0) die("connection closed before an answer");
    pending_.append(buf_.data(), static_cast<size_t>(n));
  }
  int fd_;
  std::vector<char> buf_;
  std::string pending_;
};

std::string jsonField(const std::string& body, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t p = body.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  return body.substr(p, body.find('"', p) - p);
}

int openSource(const std::string& path, int64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  struct stat st {};
  ::fstat(fd, &st);
  size = st.st_size;
  return fd;
}

std::string hostHeader(const Options& o) { return o.host + ":" + std::to_string(o.port); }

// Sends the file in chunks on one connection, each after the request head
// that head(offset, length) sends, and checks every answer; the last must
// say the upload is done.
void sendChunks(Conn& c, int file, int64_t size, int64_t chunk,
                const std::function<void(int64_t, int64_t)>& head,
                std::chrono::steady_clock::time_point* firstAnswered = nullptr) {
  static const bool trace = std::getenv("WF_LOADGEN_TRACE") != nullptr;
  for (int64_t off = 0; off < size; off += chunk) {
    int64_t n = std::min(chunk, size - off);
    auto t0 = std::chrono::steady_clock::now();
    head(off, n);
    c.sendFile(file, off, n);
    auto t1 = std::chrono::steady_clock::now();
    auto a = c.read();
    if (trace)
      std::fprintf(stderr, "chunk %lld sent %.2f ms answered %.2f ms\n", static_cast<long long>(off >> 20),
                   std::chrono::duration<double, std::milli>(t1 - t0).count(),
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
    if (a.status != 200)
      die("chunk at " + std::to_string(off) + ": " + std::to_string(a.status) + " " + a.body);
    if (off == 0 && firstAnswered) *firstAnswered = std::chrono::steady_clock::now();
    if (off + n == size && a.body.find("\"done\":true") == std::string::npos) die("not done: " + a.body);
  }
}

// When each guest upload's creation and its first chunk were answered.
std::vector<std::chrono::steady_clock::time_point> created, firstChunk;

// One guest upload of size bytes of the source file, in chunks, on c.
void guestUpload(Conn& c, const Options& o, int file, int64_t size, const std::string& name,
                 const std::string& client, std::chrono::steady_clock::time_point* answered = nullptr,
                 std::chrono::steady_clock::time_point* firstAnswered = nullptr) {
  std::string q = "k=" + o.token + "&client=" + client;
  std::string body = "{\"name\":\"" + name + "\",\"size\":" + std::to_string(size) +
                     ",\"lastModified\":0,\"key\":\"" + name + "-" + std::to_string(std::random_device{}()) +
                     "\"}";
  c.sendAll("POST /api/uploads?" + q + " HTTP/1.1\r\nHost: " + hostHeader(o) + "\r\nX-WF-Client: " + client +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  auto r = c.read();
  if (r.status != 200) die("create: " + std::to_string(r.status) + " " + r.body);
  if (answered) *answered = std::chrono::steady_clock::now();
  std::string id = jsonField(r.body, "id");
  sendChunks(
      c, file, size, o.chunk,
      [&](int64_t off, int64_t n) {
        c.sendAll("POST /api/uploads/" + id + "?offset=" + std::to_string(off) + "&" + q +
                  " HTTP/1.1\r\nHost: " + hostHeader(o) + "\r\nX-WF-Client: " + client +
                  "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) +
                  "\r\n\r\n");
      },
      firstAnswered);
}

// One guest upload of the whole source file in chunks.
void uploadWf(const Options& o, int index) {
  int64_t size = 0;
  int file = openSource(o.file, size);
  Conn c(o);
  guestUpload(c, o, file, size, "bench-" + std::to_string(index) + ".bin",
              "loadgen-client-" + std::to_string(index), &created[static_cast<size_t>(index)],
              &firstChunk[static_cast<size_t>(index)]);
  ::close(file);
}

// Small files one after another from one guest on one connection.
int64_t uploadSmall(const Options& o) {
  int64_t size = 0;
  int file = openSource(o.file, size);
  if (o.size <= 0 || o.size > size) die("small needs --size up to the size of --file");
  Conn c(o);
  std::string run = std::to_string(std::random_device{}() % 100000);
  for (int i = 0; i < o.count; ++i)
    guestUpload(c, o, file, o.size, "small-" + run + "-" + std::to_string(i) + ".bin", "loadgen-small");
  ::close(file);
  return o.size * o.count;
}

void fsyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync " + path);
  ::close(fd);
}

// What a durable receiver of small files cannot do without: every file's
// bytes and its name on disk before the next one starts.
int64_t writeFiles(const Options& o) {
  int64_t size = 0;
  int src = openSource(o.file, size);
  if (o.size <= 0 || o.size > size) die("files needs --size up to the size of --file");
  std::string data(static_cast<size_t>(o.size), '\0');
  if (::pread(src, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) die("read " + o.file);
  ::close(src);
  for (int i = 0; i < o.count; ++i) {
    std::string name = o.dir + "/f" + std::to_string(i);
    int fd = ::open((name + ".part").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fdatasync(fd) != 0)
      die("write " + name);
    ::close(fd);
    if (::rename((name + ".part").c_str(), name.c_str()) != 0) die("rename " + name);
    fsyncPath(o.dir);
  }
  return o.size * o.count;
}

// One copy of the source written as a durable receiver writes a large file:
// the writeback of every 8 MiB started at once, one flush at the end.
void writeDurable(const Options& o, int index) {
  int64_t size = 0;
  int src = openSource(o.file, size);
  std::string name = o.dir + "/d" + std::to_string(index);
  int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + name);
  constexpr int64_t kPiece = 8 << 20;
  std::vector<char> buf(kPiece);
  for (int64_t off = 0; off < size; off += kPiece) {
    auto n = static_cast<size_t>(std::min(kPiece, size - off));
    if (::pread(src, buf.data(), n, off) != static_cast<ssize_t>(n) ||
        ::pwrite(fd, buf.data(), n, off) != static_cast<ssize_t>(n))
      die("copy into " + name);
    ::sync_file_range(fd, off, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }
  if (::fdatasync(fd) != 0) die("fdatasync " + name);
  ::close(fd);
  ::close(src);
}

void uploadTus(const Options& o, int index) {
  int64_t size = 0;
  int file = openSource(o.file, size);
  Conn c(o);
  c.sendAll("POST " + o.path + " HTTP/1.1\r\nHost: " + hostHeader(o) +
            "\r\nTus-Resumable: 1.0.0\r\nUpload-Length: " + std::to_string(size) +
            "\r\nUpload-Metadata: filename YmVuY2guYmlu\r\nContent-Length: 0\r\n\r\n");
  auto r = c.read();
  if (r.status != 201) die("tus create: " + std::to_string(r.status) + " " + r.body);
  std::string loc = r.headers["location"];
  if (size_t p = loc.find("://"); p != std::string::npos) loc = loc.substr(loc.find('/', p + 3));
  for (int64_t off = 0; off < size; off += o.chunk) {
    int64_t n = std::min(o.chunk, size - off);
    c.sendAll("PATCH " + loc + " HTTP/1.1\r\nHost: " + hostHeader(o) +
              "\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: " + std::to_string(off) +
              "\r\nContent-Type: application/offset+octet-stream\r\nContent-Length: " + std::to_string(n) +
              "\r\n\r\n");
    c.sendFile(file, off, n);
    auto a = c.read();
    if (a.status != 204) die("tus patch at " + std::to_string(off) + ": " + std::to_string(a.status));
  }
  (void)index;
  ::close(file);
}

// One file to a peer core the way a host page sends it: the offer (the
// receiving core accepts on its own), then the upload's start and its chunks,
// each request on one keep-alive connection. t0 is set once the offer is
// accepted, so the time covers the file alone.
int64_t uploadPeer(const Options& o, std::chrono::steady_clock::time_point& t0) {
  int64_t size = 0;
  int file = openSource(o.file, size);
  Conn c(o);
  auto post = [&](const std::string& target, const std::string& type, int64_t length) {
    c.sendAll("POST " + o.prefix + target + " HTTP/1.1\r\nHost: " + hostHeader(o) +
              "\r\nX-WF-Client: 1\r\nContent-Type: " + type +
              "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
  };
  // A sender id of its own for every run: the peer binds an id to the first
  // certificate it comes with (the relay's), and refuses it in plain HTTP
  // (straight or through nginx) from then on.
  std::string offer = "{\"from\":{\"id\":\"wf-bench-sender-" + std::to_string(std::random_device{}()) +
                      "\",\"name\":\"bench\",\"os\":\"linux\",\"port\":9},"
                      "\"files\":[{\"name\":\"bench-peer.bin\",\"size\":" +
                      std::to_string(size) + "}]}";
  post("/offer", "application/json", static_cast<int64_t>(offer.size()));
  c.sendAll(offer);
  auto r = c.read();
  if (r.status != 200 || r.body.find("\"accepted\":true") == std::string::npos)
    die("offer: " + std::to_string(r.status) + " " + r.body);
  std::string session = "session=" + jsonField(r.body, "session");
  t0 = std::chrono::steady_clock::now();

  std::string start = "{\"lastModified\":0}";
  post("/uploads?index=0&" + session, "application/json", static_cast<int64_t>(start.size()));
  c.sendAll(start);
  r = c.read();
  if (r.status != 200) die("start: " + std::to_string(r.status) + " " + r.body);
  std::string id = jsonField(r.body, "id");
  sendChunks(c, file, size, o.chunk, [&](int64_t off, int64_t n) {
    post("/uploads/" + id + "?offset=" + std::to_string(off) + "&" + session, "application/octet-stream", n);
  });
  ::close(file);
  return size;
}

// When each raw upload's receiver closed, and when its file was on disk.
std::vector<std::chrono::steady_clock::time_point> rawReceived, rawSynced;

void uploadRaw(const Options& o, int index) {
  int64_t size = 0;
  int file = openSource(o.file, size);
  // Parallel raw uploads go to one receiver per port, each into its own file.
  Options mine = o;
  if (o.parallel > 1) mine.port = o.port + index;
  Conn c(mine);
  c.sendFile(file, 0, size);
  ::shutdown(c.fd(), SHUT_WR);
  c.drainToEnd();
  rawReceived[static_cast<size_t>(index)] = std::chrono::steady_clock::now();
  ::close(file);
  if (!o.fsyncPath.empty()) {
    std::string path = o.parallel > 1 ? o.fsyncPath + "." + std::to_string(index) : o.fsyncPath;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) die("fdatasync " + path);
    ::close(fd);
  }
  rawSynced[static_cast<size_t>(index)] = std::chrono::steady_clock::now();
}

int64_t runGet(const Options& o) {
  Conn c(o);
  auto get = [&](const std::string& range) {
    c.sendAll("GET " + o.path + " HTTP/1.1\r\nHost: " + hostHeader(o) + "\r\n" + range + "\r\n");
    auto r = c.read();
    int want = range.empty() ? 200 : 206;
    if (r.status != want) die("GET " + o.path + ": " + std::to_string(r.status));
    return r.length;
  };
  if (o.ranges <= 0) return get("");
  std::mt19937_64 rng(42);
  int64_t total = 0;
  int64_t slots = std::max<int64_t>(1, o.size / o.rangeSize);
  for (int i = 0; i < o.ranges; ++i) {
    int64_t start = static_cast<int64_t>(rng() % static_cast<uint64_t>(slots)) * o.rangeSize;
    int64_t end = std::min(o.size, start + o.rangeSize) - 1;
    int64_t got = get("Range: bytes=" + std::to_string(start) + "-" + std::to_string(end) + "\r\n");
    if (got != end - start + 1) die("short range");
    total += got;
  }
  return total;
}

// The event reaches every stream: counts "event: theme" lines per stream,
// carrying the end of each read over to the next so a split line is seen.
class FanOut {
 public:
  explicit FanOut(const Options& o) : o_(o), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (int i = 0; i < o.streams; ++i) {
      auto c = std::make_unique<Conn>(o);
      // Over the server's connection cap the stream is closed unanswered (a
      // reset when the request crossed the close).
      if (!join(*c)) {
        ++refused_;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(streams_.size());
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd(), &ev);
      streams_.push_back(std::move(c));
    }
    if (streams_.empty()) die("no event stream was served");
    seen_.assign(streams_.size(), 0);
    carry_.assign(streams_.size(), "");
    // The server registers a stream just after its first line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~FanOut() { ::close(ep_); }
  size_t served() const { return streams_.size(); }
  int refused() const { return refused_; }

  // Milliseconds from sending the trigger until the last stream has the event.
  double once(Conn& trigger, int round) {
    auto t0 = std::chrono::steady_clock::now();
    trigger.sendAll("DELETE " + o_.trigger + " HTTP/1.1\r\nHost: " + hostHeader(o_) +
                    "\r\nX-WF-Client: loadgen\r\nContent-Length: 0\r\n\r\n");
    size_t behind = 0;
    for (int s : seen_)
      if (s < round) ++behind;
    epoll_event evs[64];
    char buf[16384];
    static constexpr std::string_view kLine = "event: theme\n";
    while (behind > 0) {
      int n = ::epoll_wait(ep_, evs, 64, 10000);
      if (n <= 0) die("an event did not reach every stream within 10 s");
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u32;
        ssize_t r = ::recv(streams_[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0) die("an event stream closed");
        if (r < 0) continue;
        std::string data = carry_[i] + std::string(buf, static_cast<size_t>(r));
        for (size_t p = data.find(kLine); p != std::string::npos; p = data.find(kLine, p + kLine.size()))
          if (++seen_[i] == round) --behind;
        carry_[i] = data.substr(data.size() > kLine.size() ? data.size() - kLine.size() + 1 : 0);
      }
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto a = trigger.read();
    if (a.status != 200) die("trigger: " + std::to_string(a.status) + " " + a.body);
    return ms;
  }

 private:
  // Sends the stream's request; true once its head and retry line arrived.
  bool join(Conn& c) {
    std::string req = "GET " + o_.path + " HTTP/1.1\r\nHost: " + hostHeader(o_) + "\r\n\r\n";
    if (::send(c.fd(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return false;
    std::string got;
    char buf[4096];
    while (got.find("retry:") == std::string::npos) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  const Options& o_;
  int ep_;
  int refused_ = 0;
  std::vector<std::unique_ptr<Conn>> streams_;
  std::vector<int> seen_;
  std::vector<std::string> carry_;
};

void runFanOut(const Options& o) {
  // The trigger connects first, so a server at its connection cap still
  // takes it.
  Conn trigger(o);
  FanOut f(o);
  constexpr int kWarmUp = 5;
  std::vector<double> ms;
  for (int i = 1; i <= kWarmUp + o.events; ++i) {
    double t = f.once(trigger, i);
    if (i > kWarmUp) ms.push_back(t);
    // Lets the servers' threads settle, as events from people are far apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("streams=%d served=%zu events=%zu median_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", o.streams,
              f.served(), ms.size(), at(0.5), at(0.99), ms.back());
}

}  // namespace

// A thousand streams need more descriptors than the usual soft limit.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  raiseFileLimit();
  auto t0 = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  if (o.mode == "fanout") {
    if (o.streams <= 0 || o.events <= 0) die("fanout needs --streams and --events");
    runFanOut(o);
    return 0;
  }
  if (o.mode == "get") {
    bytes = runGet(o);
  } else if (o.mode == "peer") {
    bytes = uploadPeer(o, t0);
  } else if (o.mode == "small" || o.mode == "files") {
    if (o.mode == "files" && o.dir.empty()) die("files needs --dir");
    bytes = o.mode == "small" ? uploadSmall(o) : writeFiles(o);
    std::printf("bytes=%lld seconds=%.4f files=%d\n", static_cast<long long>(bytes),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), o.count);
    return 0;
  } else {
    void (*fn)(const Options&, int) = nullptr;
    if (o.mode == "wf")
      fn = uploadWf;
    else if (o.mode == "tus")
      fn = uploadTus;
    else if (o.mode == "raw")
      fn = uploadRaw;
    else if (o.mode == "durable" && !o.dir.empty())
      fn = writeDurable;
    else
      die("unknown mode " + o.mode);
    int64_t size = 0;
    ::close(openSource(o.file, size));
    rawReceived.assign(static_cast<size_t>(o.parallel), {});
    rawSynced.assign(static_cast<size_t>(o.parallel), {});
    created.assign(static_cast<size_t>(o.parallel), {});
    firstChunk.assign(static_cast<size_t>(o.parallel), {});
    std::vector<std::thread> threads;
    for (int i = 0; i < o.parallel; ++i) threads.emplace_back(fn, std::cref(o), i);
    for (auto& t : threads) t.join();
    bytes = size * o.parallel;
  }
  auto t1 = std::chrono::steady_clock::now();
  if (o.mode == "raw") {
    // Received: the last receiver closed; synced: the last file was on disk.
    auto received = *std::max_element(rawReceived.begin(), rawReceived.end());
    std::printf("bytes=%lld seconds=%.4f synced_seconds=%.4f\n", static_cast<long long>(bytes),
                std::chrono::duration<double>(received - t0).count(),
                std::chrono::duration<double>(t1 - t0).count());
    return 0;
  }
  if (o.mode == "wf" && o.parallel > 1) {
    auto spread = [](const auto& times) {
      auto [first, last] = std::minmax_element(times.begin(), times.end());
      return std::chrono::duration<double, std::milli>(*last - *first).count();
    };
    std::printf("bytes=%lld seconds=%.4f start_spread_ms=%.1f first_chunk_spread_ms=%.1f\n",
                static_cast<long long>(bytes), std::chrono::duration<double>(t1 - t0).count(),
                spread(created), spread(firstChunk));
    return 0;
  }
  std::printf("bytes=%lld seconds=%.4f\n", static_cast<long long>(bytes),
              std::chrono::duration<double>(t1 - t0).count());
  return 0;
}
