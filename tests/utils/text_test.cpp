/*
 * Pins the exact output of the text helpers: trimming, lowercasing, replacing, hex and percent
 * encoding, and the constant-time comparison. Inputs are spelled as raw UTF-8 bytes where
 * ASCII-only handling has to show.
 */
#include <gtest/gtest.h>

#include "utils/text.h"

namespace {

TEST(TextTest, TrimLowerReplaceAndEncode) {
  EXPECT_EQ(utils::Trim(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(utils::Trim("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII blanks
  EXPECT_EQ(utils::Trim(" \n "), "");
  // Typed names lose Unicode blanks too, but no other character.
  EXPECT_EQ(utils::TrimSpace("\xE3\x80\x80 work\xC2\xA0\xE2\x80\x83"), "work");
  EXPECT_EQ(utils::TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // a zero-width space is no blank
  EXPECT_EQ(utils::Lower("AbC-\xC3\x89"), "abc-\xC3\x89");

  struct Case {
    std::string in, what, with, out;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // replacements are not scanned again
      {"x.y.z", ".", "", "xyz"},
      {"abc", "", "-", "abc"},
  };
  // By value, since ReplaceAll edits its first argument in place; an empty search text leaves
  // "abc" as it was.
  for (auto c : cases) {
    utils::ReplaceAll(c.in, c.what, c.with);
    EXPECT_EQ(c.in, c.out) << c.what;
  }

  EXPECT_EQ(utils::HexEncode("\x01\xAB"), "01ab");
  EXPECT_EQ(utils::HexEncode("\x01\xAB", utils::HexCase::kUpper), "01AB");
  EXPECT_EQ(utils::PercentEncode("a b/c~\xC3\xA9"), "a%20b%2Fc~%C3%A9");
  EXPECT_EQ(utils::PercentEncode("a b/c", "/"), "a%20b/c");
}

TEST(TextTest, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(utils::ConstantTimeEquals("token", "token"));
  EXPECT_TRUE(utils::ConstantTimeEquals("", ""));
  EXPECT_FALSE(utils::ConstantTimeEquals("token", "tokem"));
  EXPECT_FALSE(utils::ConstantTimeEquals("token", "token2"));
  // Explicit lengths keep the NUL inside the views. The texts differ only after it, so a
  // comparison stopping there would call them equal.
  EXPECT_FALSE(utils::ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
