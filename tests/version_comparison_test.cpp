/*
 * Checks isLaterVersion against a table of pairs: digit runs compare as numbers, so 1.10 is later
 * than 1.9, and equal values such as 1.01 and 1.1 are later in neither direction.
 */
#include <gtest/gtest.h>

#include "shell/VersionComparison.h"

namespace vantrel {
namespace {

TEST(VersionComparisonTest, ComparesDigitRunsByValue) {
  struct Case {
    const char* candidate;
    const char* stored;
    bool later;
  };
  // The long run of nines exceeds 64 bits yet must still rank above 1.
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"10", "9", true},
      {"1.0", "1.0", false},
      {"1.0.1", "1.0", true},
      {"1.0", "1.0.1", false},
      {"2", "10", false},
      {"1.01", "1.1", false},
      {"1.1", "1.01", false},
      {"1.0b2", "1.0b1", true},
      {"99999999999999999999999", "1", true},
      {"1.2", "", true},
      {"", "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLaterVersion(c.candidate, c.stored), c.later) << c.candidate << " vs " << c.stored;
}

}  // namespace
}  // namespace vantrel
