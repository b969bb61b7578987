#include "core/access/qr.h"

namespace wf {
Result<std::string> QRSVG(const std::string&) { return internalError("qr"); }
std::string QRTerminal(const std::string&) { return {}; }
std::string joinLink(const std::string& address, int port, const std::string& token) {
  return "http://" + address + ":" + std::to_string(port) + "/?k=" + token;
}
std::string bannerText(const std::string&, const std::string&, int, const std::string&, const std::vector<LanAddress>&,
                       const std::string&) {
  return {};
}
}  // namespace wf
