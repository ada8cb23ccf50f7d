#include <gtest/gtest.h>

#include "platform/linux/base/GLibTextCase.h"

namespace vantrel {
namespace {

TEST(TextCaseTest, LowerCasesAllOfUnicodeWithTheFullMapping) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"My|Key", "my|key"},
      {"ÄPFEL|Ü", "äpfel|ü"},
      {"ÉCOLE Straße", "école straße"},
      {"ΑΘΗΝΑ", "αθηνα"},
      // One character becomes two.
      {"İSTANBUL", "i\u0307stanbul"},
      // Sigma takes its final form at the end of a word.
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      // A title-case letter, and letters from outside the first plane.
      {"ǅ 𐐀", "ǆ 𐐨"},
      // Bytes that are not UTF-8, and NUL, stay; the letters around them do not.
      {"A\xff\xfe"
       "B\0C"s,
       "a\xff\xfe"
       "b\0c"s},
      {"", ""},
  };
  const platform::GLibTextCase textCase;
  for (const auto& c : cases) EXPECT_EQ(textCase.lowercased(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace vantrel
