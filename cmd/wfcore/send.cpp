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
#include "core/text.h"
#include "core/values.h"

namespace wf::cli {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressMeter::Clock;

constexpr const char* kSendUsage =
    "Usage: wfcore send [--to DEVICE] [--json] PATH...\n"
    "Hands files and folders to the Wayfern core on this computer. Without --to the\n"
    "send-to window opens to pick a device; with --to the files go to that device at\n"
    "once and the progress is shown here.\n"
    "  --to DEVICE\n"
    "    \tsend to this device: its id, or its name (letter case and accents do not\n"
    "    \tmatter); wfcore devices lists them\n"
    "  --json\n"
    "    \tdraw no progress line; write each progress report of the core as one JSON\n"
    "    \tobject per line on standard output\n"
    "  -h, --help\n"
    "    \tshow this help\n"
    "Exit status: 0 sent (or handed to the send-to window); 1 the send failed; 2 bad\n"
    "arguments, a path that does not exist, nothing to send, or no single device\n"
    "matches; 3 no core runs on this computer; 130 interrupted.\n";

// Set while a progress line is drawn without its line feed, so an interrupt
// leaves the terminal on a fresh line.
volatile sig_atomic_t gLineOpen = 0;

void onInterrupt(int) {
  if (gLineOpen) (void)!::write(STDOUT_FILENO, "\n", 1);
  // The send goes on in the core: the core offers no way to stop it.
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
    text = "Không thấy thiết bị \"" + query + "\".";
    if (devices->empty()) {
      text += " Wayfern chưa thấy thiết bị nào.\n";
    } else {
      text += " Các thiết bị Wayfern đang thấy:\n";
      for (const auto& v : *devices)
        if (v.is_object()) text += "  " + deviceSummary(v.as_object()) + "\n";
    }
  } else {
    text = "Có " + std::to_string(found.size()) + " thiết bị mang tên \"" + query +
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
    } else {
      a.error = "không hiểu \"" + s + "\"";
      return a;
    }
  }
  if (a.help) return a;
  if (toGiven && trimSpace(a.to).empty()) {
    a.error = "--to cần tên hoặc mã của thiết bị";
  } else if (a.paths.empty()) {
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
