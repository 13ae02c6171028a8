#include "util/duration.h"

#include <cstdint>

namespace conntally::util {
namespace {

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

// The text is built backwards, from the unit suffix towards the sign, into the end of
// a buffer large enough for the longest span ("-2562047h47m16.854775808s").
class BackwardBuffer {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(const char* s, int n) {
    while (n > 0) Put(s[--n]);
  }
  void PutInt(std::uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v != 0);
  }
  // Writes the low `digits` decimal digits of v as a fraction (a point and the digits,
  // trailing zeros dropped, nothing at all when they are all zero); returns v without them.
  std::uint64_t PutFraction(std::uint64_t v, int digits) {
    bool any = false;
    for (int i = 0; i < digits; ++i) {
      const auto digit = static_cast<char>(v % 10);
      any = any || digit != 0;
      if (any) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (any) Put('.');
    return v;
  }
  std::string Text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  char buf_[32];
  int pos_ = sizeof buf_;
};

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // Unsigned negation keeps the most negative count exact.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (count < 0) u = 0 - u;

  BackwardBuffer b;
  b.Put('s');
  if (u < kSecond) {
    int digits;
    if (u < kMicrosecond) {
      digits = 0;
      b.Put('n');
    } else if (u < kMillisecond) {
      digits = 3;
      b.Put("\xC2\xB5", 2);  // U+00B5 MICRO SIGN
    } else {
      digits = 6;
      b.Put('m');
    }
    b.PutInt(b.PutFraction(u, digits));
  } else {
    u = b.PutFraction(u, 9);  // now whole seconds
    b.PutInt(u % 60);
    u /= 60;  // whole minutes
    if (u > 0) {
      b.Put('m');
      b.PutInt(u % 60);
      u /= 60;  // whole hours
      if (u > 0) {
        b.Put('h');
        b.PutInt(u);
      }
    }
  }
  if (count < 0) b.Put('-');
  return b.Text();
}

}  // namespace conntally::util
