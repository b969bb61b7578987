#include "cmd/wfcore/send.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <variant>

#include "cmd/wfcore/cli_client.h"
#include "cmd/wfcore/devices.h"
#include "core/fsutil.h"
#include "core/intake/texts.h"
#include "core/text.h"
#include "core/values.h"

namespace wf::cli {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressMeter::Clock;

// The most text the command hands to the core, which checks the exact limit
// after normalising (a decomposed text shrinks). Even written with JSON's
// longest escapes it stays under the core's 1 MiB body limit.
constexpr size_t kCliTextMaxBytes = size_t{160} * 1024;

constexpr const char* kSendUsage =
    "Cách dùng: wfcore send [--to THIẾT_BỊ] [--json] ĐƯỜNG_DẪN...\n"
    "          wfcore send --to THIẾT_BỊ --text VĂN_BẢN   (VĂN_BẢN là - thì đọc đầu vào chuẩn)\n"
    "Đưa tệp và thư mục cho lõi Wayfern trên máy này. Không có --to thì cửa sổ Gửi tới\n"
    "mở ra để chọn thiết bị; có --to thì tệp được gửi ngay tới thiết bị đó và tiến độ\n"
    "hiện ở đây.\n"
    "  --to THIẾT_BỊ\n"
    "    \tgửi tới thiết bị này: mã của nó (hoặc ít nhất 4 ký tự đầu của mã, nếu chỉ\n"
    "    \tmột thiết bị có mã bắt đầu như vậy), hoặc tên của nó (chữ hoa, dấu, khoảng\n"
    "    \ttrắng và gạch nối không quan trọng); wfcore devices liệt kê các thiết bị\n"
    "  --text VĂN_BẢN\n"
    "    \tgửi văn bản này thay cho tệp (tối đa 64 KiB); - thì đọc từ đầu vào chuẩn\n"
    "  --json\n"
    "    \tkhông vẽ dòng tiến độ; ghi mỗi báo cáo tiến độ của lõi thành một đối tượng\n"
    "    \tJSON trên một dòng ở đầu ra chuẩn\n"
    "  -h, --help\n"
    "    \thiện trợ giúp này\n"
    "Mã thoát: 0 đã gửi (hoặc đã giao cho cửa sổ Gửi tới); 1 gửi không được; 2 sai\n"
    "tham số, đường dẫn không tồn tại, không có gì để gửi, không đúng một thiết bị\n"
    "khớp, hoặc không có --to mà không mở được cửa sổ; 3 Wayfern chưa chạy trên máy\n"
    "này; 130 bị ngắt (lõi vẫn gửi tiếp).\n";

// Set while a progress line is drawn without its line feed, so an interrupt
// leaves the terminal on a fresh line.
volatile sig_atomic_t gLineOpen = 0;
// Set once the core was told to send: from then on it sends on its own.
volatile sig_atomic_t gSending = 0;

void onInterrupt(int) {
  if (gLineOpen) (void)!::write(STDOUT_FILENO, "\n", 1);
  // The send goes on in the core, which offers no way to stop it: say so,
  // or the person believes it stopped.
  static constexpr char kGoesOn[] =
      "Đã ngừng theo dõi. Wayfern vẫn gửi tiếp; xem tiến độ trong cửa sổ Wayfern.\n";
  if (gSending) (void)!::write(STDERR_FILENO, kGoesOn, sizeof kGoesOn - 1);
  ::_exit(kExitInterrupted);
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "wfcore send: %s\n%s", message.c_str(), kSendUsage);
  return kExitUsage;
}

int64_t number(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return 0;
  return static_cast<int64_t>(it->value().to_number<double>());
}

bool has(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && !it->value().is_null();
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Draws the meter: redrawn in place on a terminal, else one line a second.
class ProgressView {
 public:
  ProgressView(ProgressMeter meter, bool tty) : meter_(std::move(meter)), tty_(tty) {}

  void note(const std::string& text) {
    endLine();
    out(text + "\n");
  }
  void progress(int64_t done, Clock::time_point now) {
    meter_.update(done, now);
    draw(now, false);
  }
  void finish(Clock::time_point now) {
    meter_.finish(now);
    draw(now, true);
    endLine();
  }
  void endLine() {
    if (!gLineOpen) return;
    gLineOpen = 0;
    out("\n");
  }

 private:
  void draw(Clock::time_point now, bool last) {
    if (tty_) {
      gLineOpen = 1;
      // Appended piece by piece: "literal" + string trips GCC 12's -Wrestrict
      // in optimised builds (a false alarm).
      std::string text = "\r";
      text += meter_.line();
      text += "\x1b[K";
      out(text);
      return;
    }
    if (!last && printed_ && now - lastPrint_ < 1s) return;
    printed_ = true;
    lastPrint_ = now;
    out(meter_.line() + "\n");
  }

  ProgressMeter meter_;
  bool tty_;
  bool printed_ = false;
  Clock::time_point lastPrint_{};
};

// Absolute and clean, so the core (whose working folder is its own) sees the
// files the person meant. Empty when the path names nothing.
std::string absolutePath(const std::string& p) {
  if (trimSpace(p).empty()) return {};
  std::optional<std::string> s = absoluteClean(p);
  struct stat st {};
  if (!s || ::stat(s->c_str(), &st) != 0) return {};
  return *s;
}

// " Các thiết bị Wayfern đang thấy:" and one line for each, or that there
// are none.
std::string seenDevices(const json::array& devices) {
  if (devices.empty()) return " Wayfern chưa thấy thiết bị nào.\n";
  std::string text = " Các thiết bị Wayfern đang thấy:\n";
  for (const auto& v : devices)
    if (v.is_object()) text += "  " + deviceSummary(v.as_object()) + "\n";
  return text;
}

// The one device --to names, or the exit status after listing candidates.
std::variant<json::object, int> pickDevice(const LocalCore& core, const std::string& query) {
  auto devices = deviceList(core);
  if (!devices) {
    std::fprintf(stderr, "wfcore send: %s\n", devices.error().message.c_str());
    return kExitFailed;
  }
  auto found = matchDevices(*devices, query);
  if (found.size() == 1) return found[0];
  std::string text;
  if (found.empty()) {
    text = "Không thấy thiết bị \"" + query + "\"." + seenDevices(*devices);
  } else {
    text = "Có " + std::to_string(found.size()) + " thiết bị khớp với \"" + query +
           "\"; hãy chọn bằng mã của một trong số đó:\n";
    for (const auto& d : found) text += "  " + deviceSummary(d) + "\n";
  }
  std::fputs(text.c_str(), stderr);
  return kExitUsage;
}

// Follows the host event stream until the stage's send ends.
int follow(EventStream& stream, const std::string& stageId, ProgressView* view) {
  for (;;) {
    auto e = stream.next();
    if (!e) {
      if (view) view->endLine();
      std::fprintf(stderr, "Mất kết nối với Wayfern; việc gửi có thể vẫn đang chạy.\n");
      return kExitFailed;
    }
    if (e->name != "sending") continue;
    auto v = parseJSON(e->data);
    if (!v || !v->is_object()) continue;
    const json::object& o = v->as_object();
    if (textField(o, "id") != stageId) continue;
    if (!view) out(e->data + "\n");
    auto now = Clock::now();
    if (has(o, "error")) {
      if (view) view->endLine();
      std::fprintf(stderr, "Chưa gửi được: %s\n", textField(o, "error").c_str());
      return kExitFailed;
    }
    std::string note = textField(o, "note");
    if (has(o, "finished")) {
      if (view) {
        view->finish(now);
        if (!note.empty()) view->note(note + " ✓");
      }
      return kExitOk;
    }
    if (!view) continue;
    if (!note.empty() && number(o, "done") == 0) {
      view->note(note);
    } else {
      view->progress(number(o, "done"), now);
    }
  }
}

// Standard input whole, up to one byte more than the command hands on.
std::string readStandardInput() {
  std::string text;
  char buf[8192];
  while (text.size() <= kCliTextMaxBytes) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

// A text goes in one request: the core answers once the other side took it
// (a computer's user may be asked first) or it sits in the guest's outbox.
int sendText(const LocalCore& core, const json::object& device, std::string text, bool asJson) {
  if (text == "-") text = readStandardInput();
  // Never cut: a cut text could pass for the whole one.
  if (text.size() > kCliTextMaxBytes) {
    std::fprintf(stderr, "Chưa gửi được: %s\n", kTextTooLong);
    return kExitUsage;
  }
  auto sent = core.post("/api/send/text", json::object{{"deviceId", textField(device, "id")}, {"text", text}},
                        net::Duration(90'000));
  if (!sent) {
    std::fprintf(stderr, "Chưa gửi được: %s\n", sent.error().message.c_str());
    int status = sent.error().status;
    return status == 400 || status == 413 ? kExitUsage : kExitFailed;
  }
  out(asJson ? marshal(*sent) + "\n" : textField(*sent, "note") + " ✓\n");
  return kExitOk;
}

}  // namespace

SendArgs parseSendArgs(const std::vector<std::string>& args) {
  SendArgs a;
  bool flags = true;
  bool toGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!flags || s.size() < 2 || s[0] != '-') {
      a.paths.push_back(s);
      continue;
    }
    if (s == "--") {
      flags = false;
    } else if (s == "--json" || s == "-json") {
      a.json = true;
    } else if (s == "-h" || s == "--help" || s == "-help") {
      a.help = true;
    } else if (s == "--to" || s == "-to") {
      toGiven = true;
      if (i + 1 < args.size()) a.to = args[++i];
    } else if (s.starts_with("--to=") || s.starts_with("-to=")) {
      toGiven = true;
      a.to = s.substr(s.find('=') + 1);
    } else if (s == "--text" || s == "-text") {
      if (i + 1 >= args.size()) {
        a.error = "--text cần văn bản cần gửi (hoặc - để đọc từ đầu vào chuẩn)";
        return a;
      }
      a.text = args[++i];
    } else if (s.starts_with("--text=") || s.starts_with("-text=")) {
      a.text = s.substr(s.find('=') + 1);
    } else {
      a.error = "không hiểu \"" + s + "\"";
      return a;
    }
  }
  if (a.help) return a;
  if (toGiven && trimSpace(a.to).empty()) {
    a.error = "--to cần tên hoặc mã của thiết bị";
  } else if (a.text && !toGiven) {
    a.error = "--text cần --to: văn bản không qua cửa sổ Gửi tới";
  } else if (a.text && !a.paths.empty()) {
    a.error = "gửi văn bản hoặc tệp, không cả hai một lúc";
  } else if (!a.text && a.paths.empty()) {
    a.error = "thiếu đường dẫn tệp cần gửi";
  }
  return a;
}

ProgressMeter::ProgressMeter(std::vector<int64_t> sizes, int64_t count, int64_t total)
    : sizes_(std::move(sizes)), count_(count), total_(total) {}

void ProgressMeter::update(int64_t done, Clock::time_point now) {
  done_ = std::clamp<int64_t>(done, 0, std::max<int64_t>(total_, 0));
  // Time spent waiting for the other side to accept is not sending time:
  // the speed counts from the first bytes on.
  if (!samples_.empty() && samples_.back().second == 0 && done_ > 0) samples_.clear();
  samples_.emplace_back(now, done_);
  while (samples_.size() > 2 && now - samples_[1].first >= 5s) samples_.erase(samples_.begin());
}

void ProgressMeter::finish(Clock::time_point now) {
  finished_ = true;
  update(total_, now);
}

int64_t ProgressMeter::filesDone() const {
  if (finished_) return count_;
  int64_t n = 0, end = 0;
  for (int64_t size : sizes_) {
    end += size;
    if (end > done_) break;
    ++n;
  }
  return std::min(n, count_);
}

int ProgressMeter::percent() const {
  if (total_ <= 0) return finished_ ? 100 : 0;
  return static_cast<int>(done_ * 100 / total_);
}

std::string ProgressMeter::line() const {
  std::string s = std::to_string(filesDone()) + "/" + std::to_string(count_) + " tệp · " +
                  FormatBytes(done_) + " / " + FormatBytes(total_) + " · " + std::to_string(percent()) + "%";
  if (samples_.size() < 2) return s;
  auto span = samples_.back().first - samples_.front().first;
  if (span < 1s) return s;
  double seconds = std::chrono::duration<double>(span).count();
  double rate = static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
  s += " · " + FormatBytes(static_cast<int64_t>(rate)) + "/s";
  if (rate >= 1 && done_ < total_)
    s += " · " + timeLeftText(static_cast<int64_t>(std::ceil(static_cast<double>(total_ - done_) / rate)));
  return s;
}

std::string timeLeftText(int64_t seconds) {
  if (seconds < 60) return "còn " + std::to_string(seconds) + " giây";
  if (seconds < 3600)
    return "còn " + std::to_string(seconds / 60) + " phút " + std::to_string(seconds % 60) + " giây";
  return "còn " + std::to_string(seconds / 3600) + " giờ " + std::to_string(seconds % 3600 / 60) + " phút";
}

int runSend(const std::vector<std::string>& args) {
  SendArgs a = parseSendArgs(args);
  if (a.help) {
    out(kSendUsage);
    return kExitOk;
  }
  if (!a.error.empty()) return usageError(a.error);

  std::vector<std::string> paths;
  bool missing = false;
  for (const auto& p : a.paths) {
    std::string abs = absolutePath(p);
    if (abs.empty()) {
      std::fprintf(stderr, "wfcore send: không tìm thấy \"%s\"\n", p.c_str());
      missing = true;
    }
    paths.push_back(abs);
  }
  if (missing) return kExitUsage;

  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  LocalCore core(configuredPort());
  if (!core.running()) {
    std::fprintf(stderr, "%s\n", kCoreNotRunning);
    return kExitNoCore;
  }
  std::optional<json::object> device;
  if (!a.to.empty()) {
    auto picked = pickDevice(core, a.to);
    if (std::holds_alternative<int>(picked)) return std::get<int>(picked);
    device = std::get<json::object>(std::move(picked));
  }

  if (a.text) return sendText(core, *device, *a.text, a.json);

  json::object body;
  json::array list;
  for (const auto& p : paths) list.emplace_back(p);
  body["paths"] = std::move(list);
  // The terminal shows this send; a window would only ask again.
  if (device) body["window"] = false;
  auto stage = core.post("/api/stage", body);
  if (!stage) {
    std::fprintf(stderr, "%s\n", stage.error().message.c_str());
    return stage.error().status >= 400 && stage.error().status < 500 ? kExitUsage : kExitFailed;
  }
  std::string stageId = textField(*stage, "id");
  int64_t count = number(*stage, "count");
  int64_t total = number(*stage, "totalSize");
  if (auto w = stage->find("window");
      !device && w != stage->end() && w->value().is_bool() && !w->value().as_bool()) {
    auto devices = deviceList(core);
    std::string text = "Không mở được cửa sổ Gửi tới trên máy này: hãy chọn thiết bị bằng --to." +
                       seenDevices(devices ? *devices : json::array{});
    std::fputs(text.c_str(), stderr);
    return kExitUsage;
  }
  if (!device) {
    out(a.json ? marshal(*stage) + "\n"
               : "Đã đưa " + std::to_string(count) + " tệp (" + FormatBytes(total) +
                     ") cho Wayfern: chọn thiết bị trong cửa sổ Gửi tới…\n");
    return kExitOk;
  }

  std::optional<ProgressView> view;
  if (!a.json) {
    std::vector<int64_t> sizes;
    if (auto it = stage->find("files"); it != stage->end() && it->value().is_array()) {
      for (const auto& f : it->value().as_array())
        if (f.is_object()) sizes.push_back(number(f.as_object(), "size"));
    }
    view.emplace(ProgressMeter(std::move(sizes), count, total), ::isatty(STDOUT_FILENO) == 1);
    out("Gửi " + std::to_string(count) + " tệp (" + FormatBytes(total) + ") tới " +
        textField(*device, "name") + "\n");
  }
  // A send to a computer is followed on the event stream, opened before the
  // send starts so that no report is missed. One to a guest is over when the
  // core answers: the files wait in the guest's outbox.
  std::optional<EventStream> stream;
  auto openStream = [&]() -> bool {
    auto s = core.events();
    if (!s) {
      std::fprintf(stderr, "wfcore send: %s\n", s.error().message.c_str());
      return false;
    }
    stream.emplace(std::move(*s));
    return true;
  };
  if (textField(*device, "kind") != "guest" && !openStream()) return kExitFailed;
  gSending = 1;
  auto sent =
      core.post("/api/stage/" + stageId + "/send", json::object{{"deviceId", textField(*device, "id")}});
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().message.c_str());
    return kExitFailed;
  }
  if (auto q = sent->find("queued"); q != sent->end() && q->value().is_bool() && q->value().as_bool()) {
    std::string note = textField(*sent, "note");
    if (view) {
      view->finish(Clock::now());
      view->note(note + " ✓");
    } else {
      // The same report the core sends to its pages.
      json::object dev{{"id", textField(*device, "id")},
                       {"name", textField(*device, "name")},
                       {"os", textField(*device, "os")}};
      json::object ev{{"id", stageId},  {"device", std::move(dev)}, {"done", total},
                      {"total", total}, {"finished", true},         {"note", note}};
      out(marshal(sortedKeys(ev)) + "\n");
    }
    return kExitOk;
  }
  if (!stream && !openStream()) return kExitFailed;
  return follow(*stream, stageId, view ? &*view : nullptr);
}

}  // namespace wf::cli
