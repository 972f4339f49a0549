#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace mfs {
namespace {

TEST(LogBoundsTest, FieldsPastTheBoundAreCutWithTheirWholeSize) {
  EXPECT_EQ(Quote("short"), "\"short\"");
  EXPECT_EQ(Quote(std::string(kLogFieldBytes, 'a')),
            "\"" + std::string(kLogFieldBytes, 'a') + "\"");
  EXPECT_EQ(Quote(std::string(kLogFieldBytes + 1, 'a')),
            "\"" + std::string(kLogFieldBytes, 'a') + "\"\u2026 (1025 bytes)");
  EXPECT_EQ(Clip("short"), "short");
  EXPECT_EQ(Clip(std::string(200000, 'u')),
            std::string(kLogFieldBytes, 'u') + "\u2026 (200000 bytes)");
  // A cut never splits a UTF-8 sequence: "ä" is two bytes and would straddle the bound.
  const std::string text = std::string(kLogFieldBytes - 1, 'a') + "\u00e4\u00e4";
  EXPECT_EQ(Clip(text), std::string(kLogFieldBytes - 1, 'a') + "\u2026 (1027 bytes)");
}

TEST(LogBoundsTest, ListsClipTheirWordsAndStopAfterTheBound) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  const std::vector<std::string> one{std::string(5000, 'w')};
  EXPECT_EQ(FormatList(one), "[" + std::string(kLogFieldBytes, 'w') + "\u2026 (5000 bytes)]");
  const std::vector<std::string> many(100000, "word");
  const std::string list = FormatList(many);
  EXPECT_LT(list.size(), 2 * kLogFieldBytes);
  EXPECT_TRUE(list.ends_with(" more words)]")) << list;
}

}  // namespace
}  // namespace mfs
