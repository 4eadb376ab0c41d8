#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::text {
namespace {

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
  EXPECT_EQ(utf8_lossy("plain é"), "plain é");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement; the byte that broke it is read again.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "A"),
            "\xEF\xBF\xBD"
            "A");
  // Surrogates and overlongs are invalid from their first byte pair.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(TextPrefixes, NeverCutACharacter) {
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(first_chars("ab", 80), "ab");
  const std::string seventy(70, 'x');
  EXPECT_EQ(prefix_on_boundary(seventy, 64), std::string(64, 'x'));
  const std::string straddling = std::string(63, 'x') + "\u00e9";  // 65 bytes, é at 63..64
  EXPECT_EQ(prefix_on_boundary(straddling, 64), std::string(63, 'x'));
  EXPECT_EQ(prefix_on_boundary("short", 64), "short");
}

}  // namespace
}  // namespace qm::text
