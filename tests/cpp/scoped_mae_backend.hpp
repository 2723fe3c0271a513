#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets VARNELKIT_MAE_BACKEND (or unsets it for nullptr) for one scope and restores what was
// there before.
class ScopedMaeBackend {
 public:
  explicit ScopedMaeBackend(const char* value) {
    if (const char* old = std::getenv(kName)) previous = old;
    if (value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, value, 1);
    }
  }
  ~ScopedMaeBackend() {
    if (previous) {
      setenv(kName, previous->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  ScopedMaeBackend(const ScopedMaeBackend&) = delete;
  ScopedMaeBackend& operator=(const ScopedMaeBackend&) = delete;

 private:
  static constexpr const char* kName = "VARNELKIT_MAE_BACKEND";
  std::optional<std::string> previous;
};
