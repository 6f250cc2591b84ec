// Invoices and tokens as QR codes, on a terminal or a web page, since people
// pay them with their phones. Encoding is libqrencode's; drawing is ours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qb {

// A square of modules, row by row; true is dark.
struct QrCode {
  int width = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

// The smallest code at error-correction level L; runs of upper-case letters
// and digits take the compact alphanumeric mode, so an invoice written in
// upper case (BOLT11 allows either case) gives a smaller code.
Result<QrCode> encodeQr(std::string_view text);

// Quiet-zone modules on every side of a drawn code.
inline constexpr int kQrQuietZone = 2;

// The code with a quiet zone of `quiet` light modules, two module rows per
// line of text with the half-block characters. Light modules are drawn as ink
// and dark ones left blank, which reads right on the light-on-dark terminals
// most people use (and most phone readers accept the reverse too). Every line
// is width + 2*quiet characters wide and ends with "\n"; there are
// ceil((width + 2*quiet) / 2) lines.
std::string renderQr(const QrCode& code, int quiet = kQrQuietZone);

// The code as a standalone SVG image: a light square of width + 2*quiet
// units with one unit square ("h1v1h-1z") per dark module in a single path,
// so it scales sharply to any size. Dark on light, as printed codes are.
std::string svgQr(const QrCode& code, int quiet = 4);

}  // namespace qb
