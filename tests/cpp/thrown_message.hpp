#pragma once

#include <exception>
#include <string>

// The message of the exception of type E (any std::exception by default) that f throws, or a
// marker text when it throws nothing, so a test can compare messages with EXPECT_EQ.
template <typename E = std::exception, typename F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}
