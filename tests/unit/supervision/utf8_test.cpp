/*
 * Checks on one table that utf8_lossy replaces malformed bytes and that is_valid_utf8 agrees with
 * it.
 */
#include "supervision/utf8.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

// A correct but unfinished prefix such as E2 82 becomes one replacement. In ED A0 80 the byte A0
// may not follow ED, so each of the three bytes gets its own.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // valid 4-byte
      {"\xff", R},                                             // never valid
      {"\xC3", R},                                             // truncated at end
      {"\xE2\x82", R},                                         // truncated 3-byte: one subpart
      {"\xE2\x82x", std::string(R) + "x"},
      {"\xC0\xAF", std::string(R) + R},                        // overlong lead
      {"\xED\xA0\x80", std::string(R) + R + R},                // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},        // above U+10FFFF
      {"a\x80" "b", std::string("a") + R + "b"},               // lone continuation
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
    // The conversion must leave a string unchanged exactly when it is valid.
    EXPECT_EQ(is_valid_utf8(in), in == out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace hub
