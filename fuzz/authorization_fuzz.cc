// Fuzz target: arbitrary bytes as the value of an Authorization header field.
//
// Parsing takes any text. What it accepts must be the "Basic" scheme, and the user and
// password it gives, encoded again as "user:password" in base64, must parse back to
// themselves.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "web/basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto credentials = conntally::web::ParseBasicAuthorization(value);
  if (!credentials) return 0;
  FUZZ_CHECK(credentials->user.find(':') == std::string::npos);
  const std::string pair = credentials->user + ":" + credentials->password;
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  encoded.resize(static_cast<std::size_t>(n));
  FUZZ_CHECK(value.size() >= 5 && (value[0] == 'B' || value[0] == 'b'));
  FUZZ_CHECK(conntally::web::ParseBasicAuthorization("Basic " + encoded) == credentials);
  return 0;
}
