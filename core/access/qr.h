#pragma once
#include <string>
#include <vector>

#include "core/lan_addresses.h"
#include "core/result.h"

namespace wf {
Result<std::string> QRSVG(const std::string& text);
std::string QRTerminal(const std::string& text);
std::string joinLink(const std::string& address, int port, const std::string& token);
std::string bannerText(const std::string& version, const std::string& name, int port, const std::string& saveDir,
                       const std::vector<LanAddress>& addrs, const std::string& token);
}  // namespace wf
