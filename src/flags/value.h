// Option values: how the text given for a command-line option becomes the value of the
// variable that the option is bound to.
//
// A Value reads a text with its reader and stores the result in a variable that the
// declaring module owns; the Value only points at it. Readers are pure functions whose
// error text is shown to the user unchanged. The built-in kinds are integers, texts,
// booleans (plain or atomic) and durations; a module may bind a Value of its own.
//
// A Value is written only by the parser, on one thread; an atomic boolean is the one kind
// that another thread may read meanwhile (stored with release order).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace conntally::flags {

class Value {
 public:
  virtual ~Value() = default;

  // Reads `text` and stores the result; on failure the variable keeps its value and the
  // error is the reader's text.
  virtual util::Status Set(std::string_view text) = 0;
  // Stores the zero value (0, empty text, false, zero duration).
  virtual void Clear() = 0;
  // Boolean options take no argument: presence stores "true", the "no-" form "false".
  virtual bool IsBoolean() const { return false; }
  // Text options show their default in double quotes in the help listing.
  virtual bool IsText() const { return false; }
};

// A decimal floating-point number (sign, fraction and exponent allowed; also "inf",
// "infinity" and "nan" in any case), truncated toward zero and clamped to the signed
// 64-bit range; not-a-number gives 0. Errors, with the text in double quotes:
//   parsing "<text>": invalid syntax         not such a number
//   parsing "<text>": value out of range     beyond double precision (such as 1e400)
util::Result<std::int64_t> ReadInteger(std::string_view text);

// "true", "True", "TRUE", "t", "T", "1" and "false", "False", "FALSE", "f", "F", "0".
// Error: parsing "<text>": invalid syntax
util::Result<bool> ReadBoolean(std::string_view text);

std::unique_ptr<Value> IntegerValue(std::int64_t* target);
std::unique_ptr<Value> TextValue(std::string* target);  // any text, the empty one too
std::unique_ptr<Value> BooleanValue(bool* target);
std::unique_ptr<Value> BooleanValue(std::atomic<bool>* target);
std::unique_ptr<Value> DurationValue(std::chrono::nanoseconds* target);  // util::ParseDuration

}  // namespace conntally::flags
