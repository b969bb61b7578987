#include "cmd/wfcore/devices.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cmd/wfcore/cli_client.h"
#include "core/text.h"

namespace wf::cli {
namespace {

constexpr const char* kDevicesUsage =
    "Cách dùng: wfcore devices [--json]\n"
    "Liệt kê các thiết bị mà lõi Wayfern trên máy này đang thấy: các máy tính khác, và\n"
    "điện thoại hoặc trình duyệt đã kết nối. Dùng tên hoặc mã với wfcore send --to.\n"
    "  --json\n"
    "    \tin danh sách thành một mảng JSON\n"
    "  -h, --help\n"
    "    \thiện trợ giúp này\n";

std::string kindLabel(const std::string& kind) {
  if (kind == "peer") return "máy tính";
  if (kind == "guest") return "thiết bị";
  return kind;
}

// The system's name as people know it, as the pages show it.
std::string osLabel(const std::string& os) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"windows", "Windows"}, {"mac", "Mac"},         {"linux", "Linux"},       {"iphone", "iPhone"},
      {"ipad", "iPad"},       {"android", "Android"}, {"other", "Trình duyệt"},
  };
  for (const auto& [tag, label] : kLabels)
    if (os == tag) return label;
  return os;
}

// A folded name without the spaces and punctuation people leave out or put
// in when typing it on a command line: "may-binh" names "Máy Bình".
std::string compactName(std::string_view s) {
  std::string out;
  for (char c : foldName(s)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) out.push_back(c);
  }
  return out;
}

std::string address(const json::object& d) {
  std::string ip = textField(d, "ip");
  auto it = d.find("port");
  if (it != d.end() && it->value().is_number()) {
    auto port = static_cast<int64_t>(it->value().to_number<double>());
    if (port > 0) return ip + ":" + std::to_string(port);
  }
  return ip;
}

bool online(const json::object& d) {
  auto it = d.find("online");
  return it != d.end() && it->value().is_bool() && it->value().as_bool();
}

std::string padRight(const std::string& s, size_t width) {
  size_t n = runeCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

}  // namespace

std::string foldName(std::string_view s) {
  std::string valid = toValidUTF8(trimSpace(s));
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                                   UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK));
  if (n < 0) return valid;
  std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  // "đ" is a letter of its own, not "d" with a mark, so no decomposition
  // takes it apart; people still type "d" for it.
  std::string r;
  for (size_t i = 0; i < folded.size();) {
    Rune c = decodeRune(folded, i);
    if (c.cp == U'đ') {
      r += 'd';
    } else {
      r.append(folded, i, c.len);
    }
    i += c.len;
  }
  return r;
}

std::vector<json::object> matchDevices(const json::array& devices, std::string_view query) {
  std::string q = trimSpace(query);
  if (q.empty()) return {};
  std::vector<const json::object*> rows;
  for (const auto& v : devices)
    if (v.is_object()) rows.push_back(&v.as_object());
  // The first test that any row passes decides: the whole id, the name as
  // written (case and accents aside), the name without its spaces and
  // hyphens, then a beginning of the id long enough to mean something.
  std::string want = foldName(q);
  std::string compact = compactName(q);
  const std::function<bool(const json::object&)> tests[] = {
      [&](const json::object& d) { return textField(d, "id") == q; },
      [&](const json::object& d) { return foldName(textField(d, "name")) == want; },
      [&](const json::object& d) { return !compact.empty() && compactName(textField(d, "name")) == compact; },
      [&](const json::object& d) {
        return runeCount(q) >= kMinIdPrefix && textField(d, "id").starts_with(q);
      },
  };
  for (const auto& test : tests) {
    std::vector<json::object> found;
    for (const json::object* d : rows)
      if (test(*d)) found.push_back(*d);
    if (!found.empty()) return found;
  }
  return {};
}

std::string deviceSummary(const json::object& d) {
  return textField(d, "name") + " (" + kindLabel(textField(d, "kind")) + ", " + osLabel(textField(d, "os")) +
         ") · " + textField(d, "id");
}

std::string deviceTable(const json::array& devices) {
  std::vector<std::vector<std::string>> rows = {{"TÊN", "LOẠI", "HỆ", "ĐỊA CHỈ", "TRẠNG THÁI", "MÃ"}};
  for (const auto& v : devices) {
    if (!v.is_object()) continue;
    const json::object& d = v.as_object();
    rows.push_back({textField(d, "name"), kindLabel(textField(d, "kind")), osLabel(textField(d, "os")),
                    address(d), online(d) ? "trực tuyến" : "ngoại tuyến", textField(d, "id")});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], runeCount(r[i]));
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += i + 1 < r.size() ? padRight(r[i], width[i] + 2) : r[i];
    out += line + "\n";
  }
  return out;
}

int runDevices(const std::vector<std::string>& args) {
  bool asJson = false;
  for (const auto& a : args) {
    if (a == "--json" || a == "-json") {
      asJson = true;
    } else if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kDevicesUsage, stdout);
      return kExitOk;
    } else {
      std::fprintf(stderr, "wfcore devices: không hiểu \"%s\"\n%s", a.c_str(), kDevicesUsage);
      return kExitUsage;
    }
  }
  LocalCore core(configuredPort());
  if (!core.running()) {
    std::fprintf(stderr, "%s\n", kCoreNotRunning);
    return kExitNoCore;
  }
  auto devices = deviceList(core);
  if (!devices) {
    std::fprintf(stderr, "wfcore devices: %s\n", devices.error().message.c_str());
    return kExitFailed;
  }
  std::string out;
  if (asJson) {
    out = marshal(*devices) + "\n";
  } else if (devices->empty()) {
    out = "Chưa thấy thiết bị nào.\n";
  } else {
    out = deviceTable(*devices);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitOk;
}

}  // namespace wf::cli
