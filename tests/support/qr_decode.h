#pragma once
// Reads QR drawings back with a real decoder (zbarimg), so that tests check
// what a phone's camera would see rather than how the drawing was made.
#include <string>
#include <vector>

namespace wf::test {

// zbarimg and rsvg-convert are both on the path.
bool qrToolsAvailable();

// What zbarimg reads from the SVG drawing rendered to PNG: one line per
// symbol found, "" when none.
std::string decodeSvgQr(const std::string& svg);

// The terminal drawing turned back into pixels, true = dark: every
// character is two stacked modules (█ both, ▀ top, ▄ bottom, blank none);
// colour escapes are ignored. Empty when a line holds anything else or the
// lines differ in width.
std::vector<std::vector<bool>> terminalBitmap(const std::string& drawing);

// What zbarimg reads from the terminal drawing, scaled up with a light
// margin; "" when nothing.
std::string decodeTerminalQr(const std::string& drawing);

}  // namespace wf::test
