#pragma once
// The join link a guest opens, its QR code as SVG (host page) and as text
// blocks (console), and the console banner. Pure functions, safe on any
// thread.
#include <string>
#include <string_view>
#include <vector>

#include "core/lan_addresses.h"
#include "core/result.h"

namespace wf {

using QrMatrix = std::vector<std::vector<bool>>;  // [row][column], true = dark

// "http://<address>:<port>/?k=<token>"; the token is hex and needs no escaping.
std::string joinLink(std::string_view address, int port, std::string_view token);

// The symbol at error-correction level M (smallest version that fits),
// surrounded by border light modules.
Result<QrMatrix> qrMatrix(std::string_view text, int border);
// One-line SVG document, sized by its view box only.
Result<std::string> QRSVG(std::string_view text);
// Two module rows per line in half blocks, black on white whatever the
// terminal's colours; "" when the text cannot be encoded.
std::string QRTerminal(std::string_view text);

// What console mode prints once listening: version, device name, the local
// address, the save folder, and the join link with its QR code for the first
// LAN address (or a line saying there is no network).
std::string bannerText(std::string_view version, std::string_view name, int port, std::string_view saveDir,
                       const std::vector<LanAddress>& addresses, std::string_view token);

}  // namespace wf
