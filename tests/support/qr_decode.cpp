#include "tests/support/qr_decode.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace wf::test {

namespace {

std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace

bool qrToolsAvailable() {
  return std::system("command -v zbarimg >/dev/null 2>&1 && command -v rsvg-convert >/dev/null 2>&1") == 0;
}

std::string decodeSvgQr(const std::string& svg) {
  TempDir dir;
  if (dir.path().empty()) return "";
  dir.put("qr.svg", svg);
  // Eight pixels a module for the largest drawings the tests make; a white
  // background and margin as the page shows it.
  return runCommand("rsvg-convert -w 600 -h 600 -b white -o '" + dir.sub("qr.png") + "' '" +
                    dir.sub("qr.svg") + "' && zbarimg --quiet --raw '" + dir.sub("qr.png") + "' 2>/dev/null");
}

std::vector<std::vector<bool>> terminalBitmap(const std::string& drawing) {
  static const std::string kFull = "\u2588", kUpper = "\u2580", kLower = "\u2584";
  std::vector<std::vector<bool>> rows;
  size_t start = 0;
  while (start < drawing.size()) {
    size_t nl = drawing.find('\n', start);
    if (nl == std::string::npos) nl = drawing.size();
    std::vector<bool> top, bottom;
    for (size_t i = start; i < nl;) {
      if (drawing[i] == '\x1b') {  // ESC [ digits m
        size_t m = drawing.find('m', i);
        if (m == std::string::npos || m > nl) return {};
        i = m + 1;
        continue;
      }
      if (drawing[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      std::string_view rest(drawing.data() + i, nl - i);
      if (rest.starts_with(kFull)) {
        top.push_back(true);
        bottom.push_back(true);
      } else if (rest.starts_with(kUpper)) {
        top.push_back(true);
        bottom.push_back(false);
      } else if (rest.starts_with(kLower)) {
        top.push_back(false);
        bottom.push_back(true);
      } else {
        return {};
      }
      i += kFull.size();
    }
    if (!rows.empty() && top.size() != rows.front().size()) return {};
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
    start = nl + 1;
  }
  return rows;
}

std::string decodeTerminalQr(const std::string& drawing) {
  std::vector<std::vector<bool>> bits = terminalBitmap(drawing);
  if (bits.empty() || bits.front().empty()) return "";
  const size_t scale = 6, margin = 4 * scale;
  const size_t w = bits.front().size() * scale + 2 * margin, h = bits.size() * scale + 2 * margin;
  std::string pbm = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      bool dark = y >= margin && y < h - margin && x >= margin && x < w - margin &&
                  bits[(y - margin) / scale][(x - margin) / scale];
      pbm += dark ? '1' : '0';
    }
    pbm += '\n';
  }
  TempDir dir;
  if (dir.path().empty()) return "";
  dir.put("qr.pbm", pbm);
  return runCommand("zbarimg --quiet --raw '" + dir.sub("qr.pbm") + "' 2>/dev/null");
}

}  // namespace wf::test
