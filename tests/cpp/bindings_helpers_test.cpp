#include <gtest/gtest.h>

#include "bindings/trees/interpreter_version.hpp"
#include "bindings/trees/normalize_option.hpp"

TEST(NormalizeOption, TrimsAndLowerCases) {
  EXPECT_EQ(normalizeOption("  Gini \t\n"), "gini");
  EXPECT_EQ(normalizeOption("LOG_LOSS"), "log_loss");
  EXPECT_EQ(normalizeOption("   "), "");
  EXPECT_EQ(normalizeOption(""), "");
  EXPECT_EQ(normalizeOption(" a b "), "a b");
}

TEST(InterpreterVersion, PrefixRule) {
  EXPECT_TRUE(interpreterVersionMatches("3.14", "3.14.0 (main, Oct 7 2025) [GCC 12]"));
  EXPECT_TRUE(interpreterVersionMatches("3.14", "3.14"));
  EXPECT_TRUE(interpreterVersionMatches("3.14", "3.14rc1"));
  EXPECT_FALSE(interpreterVersionMatches("3.14", "3.140.1"));
  EXPECT_FALSE(interpreterVersionMatches("3.14", "3.13.2"));
  EXPECT_FALSE(interpreterVersionMatches("3.14", "3.1"));
  EXPECT_EQ(*interpreterVersionError("3.14", "3.13.2 (x)"),
            "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
            "version is incompatible: 3.13.2 (x).");
  EXPECT_FALSE(interpreterVersionError("3.11", "3.11.7").has_value());
}
