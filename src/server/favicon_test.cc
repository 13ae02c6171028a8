/*
 * Checks the served icon: its header and directory fields read back as little-endian integers
 * against the layout in `favicon.h`, the transparency mask against the alpha of each pixel, and
 * the handler's reply. The offsets here are derived from that layout, with the bitmap at 22 and
 * the pixels 40 bytes later.
 */
#include "server/favicon.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace conntally::server {
namespace {

// `at` throws on an offset past the end, so a short body fails the test instead of reading out of
// bounds.
std::uint32_t U8(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b.at(at)); }
// Little-endian: the byte at `at` is the low one.
std::uint32_t U16(std::string_view b, std::size_t at) { return U8(b, at) | U8(b, at + 1) << 8; }
std::uint32_t U32(std::string_view b, std::size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

TEST(FaviconTest, Structure) {
  const std::string_view b = NewFavicon().body;
  ASSERT_EQ(b.size(), 4286u);
  static const struct {
    const char* field;
    std::size_t at;
    int width;
    std::uint32_t want;
  } cases[] = {
      // Icon header.
      {"reserved", 0, 2, 0},
      {"type", 2, 2, 1},
      {"count", 4, 2, 1},
      // Directory entry.
      {"width", 6, 1, 32},
      {"height", 7, 1, 32},
      {"colours", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"planes", 10, 2, 1},
      {"bits per pixel", 12, 2, 32},
      {"image size", 14, 4, 4264},
      {"image offset", 18, 4, 22},
      // Bitmap information header, at the image offset.
      {"info size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},
      {"bitmap height", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},
      {"bitmap bits", 36, 2, 32},
      {"compression", 38, 4, 0},
      {"pixels and mask size", 42, 4, 4096 + 128},
      {"x resolution", 46, 4, 0},
      {"y resolution", 50, 4, 0},
      {"colours used", 54, 4, 0},
      {"colours important", 58, 4, 0},
  };
  for (const auto& c : cases) {
    // `width` picks the 1-, 2- or 4-byte reader for each field.
    const std::uint32_t got = c.width == 1 ? U8(b, c.at) : c.width == 2 ? U16(b, c.at) : U32(b, c.at);
    EXPECT_EQ(got, c.want) << c.field << " at " << c.at;
  }
}

// The mask marks exactly the transparent pixels, and the picture is neither empty nor full.
TEST(FaviconTest, PixelsAndMaskAgree) {
  const std::string_view b = NewFavicon().body;
  ASSERT_EQ(b.size(), 4286u);
  // Pixels start at 62 (image offset 22 plus the 40-byte information header), and the mask follows
  // the 4,096 pixel bytes.
  constexpr std::size_t kPixels = 62, kMask = 62 + 4096;
  int opaque = 0, transparent = 0;
  for (std::size_t row = 0; row < 32; ++row) {
    for (std::size_t x = 0; x < 32; ++x) {
      // BGRA order puts alpha in the fourth byte of each pixel.
      const std::uint32_t alpha = U8(b, kPixels + (row * 32 + x) * 4 + 3);
      // Each mask row is 4 bytes, and the leftmost pixel of a byte is its high bit: x = 9 is bit
      // `0x40` of the row's second byte.
      const bool masked = (U8(b, kMask + row * 4 + x / 8) & (0x80u >> (x % 8))) != 0;
      ASSERT_TRUE(alpha == 0 || alpha == 255) << "row " << row << " x " << x;
      EXPECT_EQ(masked, alpha == 0) << "row " << row << " x " << x;
      (alpha == 0 ? transparent : opaque)++;
    }
  }
  // More than 100 of each rules out an icon that is all one way.
  EXPECT_GT(opaque, 100);
  EXPECT_GT(transparent, 100);
  // The corners are transparent.
  for (std::size_t at : {kPixels + 3, kPixels + 31 * 4 + 3, kPixels + 31 * 32 * 4 + 3, kPixels + 4095}) {
    EXPECT_EQ(U8(b, at), 0u) << at;
  }
}

TEST(FaviconTest, Reply) {
  const favicon icon = NewFavicon();
  http::Request request;
  request.method = "GET";
  request.path = "/favicon.ico";
  const http::Response r = icon.ServeHTTP(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (std::vector<http::HeaderField>{{"Content-Type", "image/x-icon"}}));
  EXPECT_EQ(r.body, icon.body);
  // The bytes are the program's own: every favicon refers to the same ones.
  EXPECT_EQ(NewFavicon().body.data(), icon.body.data());
}

}  // namespace
}  // namespace conntally::server
