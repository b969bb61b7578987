#include "core/access/qr.h"

#include <qrcodegen.hpp>
#include <stdexcept>

namespace wf {

std::string joinLink(std::string_view address, int port, std::string_view token) {
  std::string out = "http://";
  out += address;
  out += ':';
  out += std::to_string(port);
  out += "/?k=";
  out += token;
  return out;
}

Result<QrMatrix> qrMatrix(std::string_view text, int border) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    // encodeText may raise the error-correction level when it fits; the
    // level stays M so every drawing of one link looks the same.
    std::string s(text);
    QrCode qr =
        QrCode::encodeSegments(QrSegment::makeSegments(s.c_str()), QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    int side = qr.getSize();
    int n = side + 2 * border;
    QrMatrix m(static_cast<size_t>(n), std::vector<bool>(static_cast<size_t>(n), false));
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        m[static_cast<size_t>(y + border)][static_cast<size_t>(x + border)] = qr.getModule(x, y);
    return m;
  } catch (const std::exception& e) {
    return internalError(e.what());
  }
}

Result<std::string> QRSVG(std::string_view text) {
  Result<QrMatrix> mr = qrMatrix(text, 1);
  if (!mr) return mr.takeError();
  const QrMatrix& m = *mr;
  const int n = static_cast<int>(m.size());
  const std::string ns = std::to_string(n);
  std::string path;
  for (int y = 0; y < n; ++y) {
    const auto& row = m[static_cast<size_t>(y)];
    for (int x = 0; x < n;) {
      if (!row[static_cast<size_t>(x)]) {
        ++x;
        continue;
      }
      int k = x;
      while (k < n && row[static_cast<size_t>(k)]) ++k;
      // One rectangle per run of dark modules: "M<x> <y>h<len>v1H<x>z".
      path += 'M';
      path += std::to_string(x);
      path += ' ';
      path += std::to_string(y);
      path += 'h';
      path += std::to_string(k - x);
      path += "v1H";
      path += std::to_string(x);
      path += 'z';
      x = k;
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + ns + " " + ns +
         "\" shape-rendering=\"crispEdges\"><path fill=\"#ffffff\" d=\"M0 0h" + ns + "v" + ns +
         "H0z\"/><path fill=\"#000000\" d=\"" + path + "\"/></svg>";
}

std::string QRTerminal(std::string_view text) {
  Result<QrMatrix> mr = qrMatrix(text, 1);
  if (!mr) return "";
  const QrMatrix& m = *mr;
  const size_t n = m.size();
  std::string out;
  for (size_t y = 0; y < n; y += 2) {
    out += "\x1b[47m\x1b[30m ";
    for (size_t x = 0; x < n; ++x) {
      bool top = m[y][x];
      bool bottom = y + 1 < n && m[y + 1][x];
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += " ";
      }
    }
    out += " \x1b[0m\n";
  }
  return out;
}

std::string bannerText(std::string_view version, std::string_view name, int port, std::string_view saveDir,
                       const std::vector<LanAddress>& addresses, std::string_view token) {
  std::string out = "\n";
  out += "  Wayfern ";
  out += version;
  out += " — \"";
  out += name;
  out += "\"\n";
  out += "  Giao diện trên máy này : http://localhost:" + std::to_string(port) + "/\n";
  out += "  Thư mục nhận           : ";
  out += saveDir;
  out += "\n";
  if (!addresses.empty()) {
    std::string link = joinLink(addresses.front().address, port, token);
    out += "  iPhone/iPad quét mã QR hoặc mở: " + link + "\n";
    out += QRTerminal(link);
  } else {
    out += "  (Chưa thấy kết nối mạng LAN/Wi-Fi nào)\n";
  }
  out += "  Nhấn Ctrl+C để thoát.\n";
  out += "\n";
  return out;
}

}  // namespace wf
