// The service icon served at "/favicon.ico": a 32 × 32 icon in the ICO format with one
// 32-bit image (blue bars of a small chart on a transparent background).
//
// The file is 4,286 bytes: a 6-byte icon header (reserved 0, type 1, one image); one
// 16-byte directory entry (32 × 32, no palette, 1 plane, 32 bits per pixel, 4,264 bytes
// of image data at offset 22); then the image as a bitmap: a 40-byte information header
// whose height, 64, covers the pixels and the mask together, 4,096 bytes of pixels (BGRA,
// bottom row first) and a 128-byte transparency mask (one bit per pixel, rows of four
// bytes, bottom row first, set where the pixel is transparent).
//
// The bytes are computed at compile time and live in the program's read-only data;
// a `favicon` only refers to them and may be used from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/message.h"

namespace conntally::server {

inline constexpr std::size_t kFaviconSize = 4286;

// The icon handler. `body` holds the icon bytes.
struct favicon {
  std::string_view body;

  // 200, "Content-Type: image/x-icon" and the icon bytes, whatever the request.
  http::Response ServeHTTP(const http::Request& request) const;
};

// A `favicon` holding the icon bytes.
favicon NewFavicon();

}  // namespace conntally::server
