/*
 * Tests that option strings lose surrounding ASCII blanks and get ASCII-lowercased, and that an
 * interpreter version is accepted only when it begins with the compiled version and no digit
 * follows. Locale switching checks that non-ASCII bytes survive unchanged.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "bindings/trees/interpreter_version.hpp"
#include "bindings/trees/normalize_option.hpp"

TEST(NormalizeOption, TrimsAndLowerCases) {
  EXPECT_EQ(normalizeOption("  Gini \t\n"), "gini");
  EXPECT_EQ(normalizeOption("LOG_LOSS"), "log_loss");
  EXPECT_EQ(normalizeOption("   "), "");
  EXPECT_EQ(normalizeOption(""), "");
  EXPECT_EQ(normalizeOption(" a b "), "a b");
}

// Bytes of UTF-8 characters are kept whatever the locale: in a Latin-1 locale tolower and
// isspace would take 0xC3 for a capital letter and 0x85 or 0xA0 for blanks.
TEST(NormalizeOption, LeavesNonAsciiBytesAloneInAnyLocale) {
  const std::string upperE = "\xC3\x89";    // U+00C9
  const std::string nbsp = "\xC2\xA0";      // U+00A0, a blank only in Latin-1
  const std::string nextLine = "\xC2\x85";  // U+0085
  const auto check = [&] {
    EXPECT_EQ(normalizeOption(" GIN" + upperE + " "), "gin" + upperE);
    EXPECT_EQ(normalizeOption(nbsp + "Sqrt" + nbsp), nbsp + "sqrt" + nbsp);
    EXPECT_EQ(normalizeOption("Log2" + nextLine), "log2" + nextLine);
  };
  check();
  // The name is copied into a std::string because later setlocale calls may overwrite the buffer
  // it points to; it restores the caller's locale at the end.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  for (const char* latin1 : {"de_DE.ISO-8859-1", "en_US.ISO-8859-1", "de_DE", "en_US"}) {
    // A locale missing on the machine is skipped, so this loop may check nothing beyond the
    // default locale.
    if (std::setlocale(LC_ALL, latin1) == nullptr) continue;
    SCOPED_TRACE(latin1);
    check();
  }
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(InterpreterVersion, PrefixRule) {
  EXPECT_TRUE(interpreterVersionMatches("3.14", "3.14.0 (main, Oct 7 2025) [GCC 12]"));
  EXPECT_TRUE(interpreterVersionMatches("3.14", "3.14"));
  EXPECT_TRUE(interpreterVersionMatches("3.14", "3.14rc1"));
  // "3.140.1" starts with "3.14" yet must fail, so a plain prefix test is not enough.
  EXPECT_FALSE(interpreterVersionMatches("3.14", "3.140.1"));
  EXPECT_FALSE(interpreterVersionMatches("3.14", "3.13.2"));
  EXPECT_FALSE(interpreterVersionMatches("3.14", "3.1"));
  EXPECT_EQ(*interpreterVersionError("3.14", "3.13.2 (x)"),
            "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
            "version is incompatible: 3.13.2 (x).");
  // A matching version yields no error message.
  EXPECT_FALSE(interpreterVersionError("3.11", "3.11.7").has_value());
}
