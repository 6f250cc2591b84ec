/*
 * Turns text into a square grid of modules with libqrencode and draws such a grid as half-block
 * text or as an SVG image. The encoder copies the library's result into a QrCode and frees the
 * original, so the drawing functions depend on the grid alone. Both of them treat a negative quiet
 * zone as zero.
 */
#include "base/qr.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace qb {

Result<QrCode> encodeQr(std::string_view text) {
  if (text.empty()) return fail("qr: nothing to encode");
  // The library reads up to a NUL, which a string_view need not end with.
  const std::string s(text);
  // Version 0 lets the library pick the size; the final 1 keeps lower-case letters as they are.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> raw(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                      QRcode_free);
  if (!raw) return fail("qr: the text does not fit in a code");
  QrCode code;
  code.width = raw->width;
  code.dark.resize(static_cast<std::size_t>(raw->width) * raw->width);
  // Bit 0 of each byte is the module's colour; the higher bits tell its role in the code.
  for (std::size_t i = 0; i < code.dark.size(); ++i) code.dark[i] = (raw->data[i] & 1) != 0;
  return code;
}

std::string renderQr(const QrCode& code, int quiet) {
  if (quiet < 0) quiet = 0;
  const int side = code.width + 2 * quiet;
  // Light, counting the quiet zone and the row below the last as light.
  auto light = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= code.width || y >= code.width) return true;
    return !code.at(x, y);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y);
      // An odd side leaves the last pass half a line: with width 21 and quiet 2, side is 25 and y
      // = 24 has no row below, so only upper halves are drawn.
      const bool bottom = y + 1 < side && light(x, y + 1);
      if (top && bottom) out += "\u2588";  // full block
      else if (top) out += "\u2580";       // upper half block
      else if (bottom) out += "\u2584";    // lower half block
      else out += ' ';
    }
    out += '\n';
  }
  return out;
}

std::string svgQr(const QrCode& code, int quiet) {
  if (quiet < 0) quiet = 0;
  const int side = code.width + 2 * quiet;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(side) + " " +
                    std::to_string(side) +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < code.width; ++y)
    for (int x = 0; x < code.width; ++x)
      if (code.at(x, y)) out += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  out += "\"/></svg>";
  return out;
}

}  // namespace qb
