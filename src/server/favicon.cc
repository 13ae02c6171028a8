#include "server/favicon.h"

#include <array>
#include <cstdint>

namespace conntally::server {
namespace {

constexpr int kSide = 32;
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kInfoSize = 40;
constexpr std::size_t kPixelsSize = kSide * kSide * 4;
constexpr std::size_t kMaskSize = kSide * (kSide / 8);
constexpr std::size_t kImageOffset = kHeaderSize + kEntrySize;
constexpr std::size_t kImageSize = kInfoSize + kPixelsSize + kMaskSize;
static_assert(kImageOffset + kImageSize == kFaviconSize);

struct Color {
  std::uint8_t r, g, b, a;
};

constexpr Color kClear{0, 0, 0, 0};
constexpr Color kAxis{0x2b, 0x36, 0x5c, 0xff};
constexpr Color kBarLight{0x00, 0xb5, 0xe2, 0xff};
constexpr Color kBarDark{0x6e, 0x7d, 0xff, 0xff};
constexpr Color kBarEdge{0x3a, 0x48, 0xc8, 0xff};

// Four bars rising from a base line: the counts of a few ports.
struct Bar {
  int left, right, top;  // columns left..right inclusive, rows top..kBaseRow-1 (row 0 at the top)
  Color fill;
};
constexpr int kBaseRow = 28;
constexpr Bar kBars[] = {
    {3, 8, 16, kBarLight},
    {10, 15, 7, kBarDark},
    {17, 22, 12, kBarLight},
    {24, 29, 3, kBarDark},
};

// The colour of the pixel at column x and row y, with row 0 at the top.
constexpr Color PixelAt(int x, int y) {
  if (y >= kBaseRow && y <= kBaseRow + 1 && x >= 1 && x <= 30) return kAxis;
  for (const Bar& bar : kBars) {
    if (x < bar.left || x > bar.right || y < bar.top || y >= kBaseRow) continue;
    const bool edge = x == bar.left || x == bar.right || y == bar.top;
    return edge ? kBarEdge : bar.fill;
  }
  return kClear;
}

using Bytes = std::array<char, kFaviconSize>;

constexpr void Put16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

constexpr void Put32(Bytes& out, std::size_t at, std::uint32_t v) {
  Put16(out, at, v & 0xffff);
  Put16(out, at + 2, v >> 16);
}

constexpr Bytes MakeIcon() {
  Bytes out{};
  // Icon header: reserved, type 1 (icon), one image.
  Put16(out, 0, 0);
  Put16(out, 2, 1);
  Put16(out, 4, 1);
  // Directory entry: width, height, no palette, reserved, planes, bits per pixel, size, offset.
  out[6] = static_cast<char>(kSide);
  out[7] = static_cast<char>(kSide);
  out[8] = 0;
  out[9] = 0;
  Put16(out, 10, 1);
  Put16(out, 12, 32);
  Put32(out, 14, kImageSize);
  Put32(out, 18, kImageOffset);
  // Bitmap information header: the height counts the pixels and the mask.
  const std::size_t info = kImageOffset;
  Put32(out, info + 0, kInfoSize);
  Put32(out, info + 4, kSide);
  Put32(out, info + 8, 2 * kSide);
  Put16(out, info + 12, 1);   // planes
  Put16(out, info + 14, 32);  // bits per pixel
  Put32(out, info + 16, 0);   // no compression
  Put32(out, info + 20, kPixelsSize + kMaskSize);
  // Resolution and palette fields stay zero.
  const std::size_t pixels = info + kInfoSize;
  const std::size_t mask = pixels + kPixelsSize;
  for (int row = 0; row < kSide; ++row) {  // bottom row first
    const int y = kSide - 1 - row;
    for (int x = 0; x < kSide; ++x) {
      const Color c = PixelAt(x, y);
      const std::size_t at = pixels + static_cast<std::size_t>(row * kSide + x) * 4;
      out[at] = static_cast<char>(c.b);
      out[at + 1] = static_cast<char>(c.g);
      out[at + 2] = static_cast<char>(c.r);
      out[at + 3] = static_cast<char>(c.a);
      if (c.a == 0) {
        const std::size_t byte = mask + static_cast<std::size_t>(row * (kSide / 8) + x / 8);
        out[byte] = static_cast<char>(static_cast<unsigned char>(out[byte]) | (0x80u >> (x % 8)));
      }
    }
  }
  return out;
}

constexpr Bytes kIcon = MakeIcon();

}  // namespace

http::Response favicon::ServeHTTP(const http::Request&) const {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "image/x-icon");
  r.body = std::string(body);
  return r;
}

favicon NewFavicon() { return favicon{std::string_view(kIcon.data(), kIcon.size())}; }

}  // namespace conntally::server
