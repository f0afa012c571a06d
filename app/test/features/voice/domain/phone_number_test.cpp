/*
 * Checks by table that isInternalExtension accepts three to five ASCII digits, with separators
 * between them, and rejects other lengths, letters, a plus sign and empty text.
 */
#include "features/voice/domain/phone_number.h"

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

TEST(PhoneNumberTest, TellsInternalExtensionsFromOutsideNumbers) {
  // Only digits count towards the length: "(12) 34" has four, "(12)34-56" six.
  const std::vector<std::pair<QString, bool>> cases = {
      {"2-0-1", true},
      {"(12) 34", true},
      {"20.1", true},
      {" 201\t", true},
      {"12345", true},
      {"12", false},
      {"123456", false},
      {"(12)34-56", false},
      {"ext201", false},
      {"", false},
      {"+201", false},
      // Digits of other scripts are not dialled as an extension.
      {QString::fromUtf8("\u0662\u0660\u0661"), false},
  };
  for (const auto& [dial, expected] : cases) {
    EXPECT_EQ(isInternalExtension(dial), expected) << dial.toStdString();
  }
}

}  // namespace
}  // namespace quillmarsh
