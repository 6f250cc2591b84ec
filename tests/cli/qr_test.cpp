// The invoice's QR code as drawn on a terminal, and the durations of
// `wallet invoice --timeout`.
#include "base/qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/duration.h"

namespace qb::cli {
namespace {

// The drawn lines, each as a list of its characters (UTF-8 sequences).
std::vector<std::vector<std::string>> cells(const std::string& drawn) {
  std::vector<std::vector<std::string>> lines(1);
  for (std::size_t i = 0; i < drawn.size();) {
    if (drawn[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    std::size_t n = (static_cast<unsigned char>(drawn[i]) & 0x80) == 0 ? 1 : 3;  // ' ' or a block
    lines.back().push_back(drawn.substr(i, n));
    i += n;
  }
  EXPECT_TRUE(lines.back().empty()) << "the last line does not end with a newline";
  lines.pop_back();
  return lines;
}

const std::string kFull = "\u2588", kUpper = "\u2580", kLower = "\u2584";

TEST(QrRender, EachCellDrawsTwoModulesLightAsInk) {
  // 3x3, dark where x+y is odd; a 1-module quiet zone makes 5x5 modules.
  QrCode code{3, {false, true, false, true, false, true, false, true, false}};
  // Rows 0+1: quiet over (quiet, light, dark, light, quiet); rows 2+3:
  // (quiet, dark, light, dark, quiet) over (quiet, light, dark, light,
  // quiet); row 4: quiet over nothing.
  const std::string want = kFull + kFull + kUpper + kFull + kFull + "\n" +    //
                           kFull + kLower + kUpper + kLower + kFull + "\n" +  //
                           kUpper + kUpper + kUpper + kUpper + kUpper + "\n";
  EXPECT_EQ(renderQr(code, 1), want);
  EXPECT_EQ(renderQr(QrCode{1, {true}}, 0), " \n");
  EXPECT_EQ(renderQr(QrCode{1, {false}}, 0), kUpper + "\n");
}

TEST(QrRender, AnEncodedCodeHasItsQuietZoneOnEverySide) {
  auto code = encodeQr("HELLO");
  ASSERT_TRUE(code.has_value()) << code.error().text();
  ASSERT_EQ(code->width, 21);  // version 1
  ASSERT_EQ(code->dark.size(), 21u * 21u);
  const int side = 21 + 2 * kQrQuietZone;
  auto lines = cells(renderQr(*code));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>((side + 1) / 2));
  for (std::size_t y = 0; y < lines.size(); ++y) {
    ASSERT_EQ(lines[y].size(), static_cast<std::size_t>(side)) << "line " << y;
    const std::string& edge = y + 1 == lines.size() ? kUpper : kFull;  // the last line holds one module row
    for (int q = 0; q < kQrQuietZone; ++q) {
      EXPECT_EQ(lines[y][q], edge) << "left, line " << y;
      EXPECT_EQ(lines[y][side - 1 - q], edge) << "right, line " << y;
    }
  }
  for (const auto& c : lines.front()) EXPECT_EQ(c, kFull);  // the top quiet rows
  // The top-left finder pattern: a dark row over a row dark only at its ends.
  const std::vector<std::string> finder = {" ", kLower, kLower, kLower, kLower, kLower, " "};
  EXPECT_EQ(std::vector<std::string>(lines[1].begin() + kQrQuietZone, lines[1].begin() + kQrQuietZone + 7), finder);
}

TEST(QrRender, TheSvgPlacesOneSquarePerDarkModuleInsideTheQuietZone) {
  // 2x2 with the diagonal dark: squares at (0,0) and (1,1), moved by the zone.
  const std::string svg = svgQr(QrCode{2, {true, false, false, true}}, 3);
  EXPECT_NE(svg.find("viewBox=\"0 0 8 8\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("d=\"M3 3h1v1h-1zM4 4h1v1h-1z\""), std::string::npos) << svg;
  EXPECT_EQ(svg.rfind("</svg>"), svg.size() - 6);
}

TEST(QrRender, AnInvoiceInUpperCaseFitsAnEightyColumnTerminal) {
  const std::string invoice =
      "LNBCRT210N1P4JRJANPP5Y50NH7A05F4A73TDC7GJ0FPH7Y5TRS38DS7G9HDQTUZZRCQ5NM3SSP5UVKJZ5JFYJAEGMLZEMFT4VUDJ56C6MCUU5G"
      "20QQFXQXQ6UYGHWFQDPHW96KJMRVVFHHSTTNV9HXGCN00QAZQMTFDE6Z6UT4DA6X2W30D45KUAQXQYZ5VQCQPJ9QRSGQJDJ86FKA4L84PNVE7G"
      "CRTR04U6ENSXFLXUNY5ZC6TGVCQ4WR5E4YDPUGY625QK4NCV2HAH5ECKSEFJG429PTPK2322K4PPP6GZ7HV5GP023F4M";
  auto upper = encodeQr(invoice);
  ASSERT_TRUE(upper.has_value());
  EXPECT_LE(upper->width + 2 * kQrQuietZone, 80);
  std::string lower = invoice;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto bytes = encodeQr(lower);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_LT(upper->width, bytes->width);  // the compact mode is what makes it fit
  EXPECT_FALSE(encodeQr("").has_value());
}

TEST(Duration, ParsesWhatAPersonTypes) {
  const struct {
    const char* text;
    long long seconds;  // 0: refused
  } cases[] = {
      {"90", 90},
      {"90s", 90},
      {"10m", 600},
      {"2h", 7200},
      {"1h30m", 5400},
      {"1m30s", 90},
      {"0", 0},
      {"0s", 0},
      {"", 0},
      {"m", 0},
      {"10x", 0},
      {"1h30", 0},
      {"-5", 0},
      {"10 m", 0},
      {"1.5h", 0},
      {"8785h", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto d = ops::parseDuration(c.text);
    if (c.seconds == 0) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->count(), c.seconds) << c.text;
      EXPECT_EQ(ops::parseDuration(ops::formatDuration(*d)), d) << c.text;
    }
  }
  EXPECT_EQ(ops::formatDuration(std::chrono::seconds(600)), "10m");
  EXPECT_EQ(ops::formatDuration(std::chrono::seconds(3601)), "1h1s");
  EXPECT_EQ(ops::formatDuration(std::chrono::seconds(45)), "45s");
}

}  // namespace
}  // namespace qb::cli
