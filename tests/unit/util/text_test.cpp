// Cutting text to a byte bound without splitting a character.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tivel {
namespace {

TEST(CutUtf8, NeverEndsInsideASequence) {
  struct Case {
    std::string_view text;
    std::size_t bound;
    std::string_view kept;
  };
  static constexpr Case kCases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"ab\xc3\xb1", 3, "ab"},                 // two-byte ñ cut after its lead byte
      {"ab\xc3\xb1", 4, "ab\xc3\xb1"},         // ends exactly at the bound
      {"a\xe2\x80\xa8z", 2, "a"},              // three-byte U+2028, cut after 1 of 3
      {"a\xe2\x80\xa8z", 3, "a"},              // cut after 2 of 3
      {"a\xe2\x80\xa8z", 4, "a\xe2\x80\xa8"},  // whole
      {"\xf0\x9f\x93\xba!", 3, ""},            // four-byte emoji cut after 3 of 4
      {"\xf0\x9f\x93\xba!", 4, "\xf0\x9f\x93\xba"},
      // Stray continuation bytes are not a sequence to keep whole.
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.bound));
    EXPECT_EQ(CutUtf8(c.text, c.bound), c.kept);
  }
}

}  // namespace
}  // namespace tivel
