/*
 * Compares the interpreter's version text with the one the module was built for, and words the
 * error on a mismatch.
 */
#include "bindings/trees/interpreter_version.hpp"

bool interpreterVersionMatches(const std::string& builtFor, const std::string& running) {
  if (running.compare(0, builtFor.size(), builtFor) != 0) return false;
  if (running.size() == builtFor.size()) return true;
  // The next character must not be a digit: "3.12" matches "3.12.4", but "3.1" does not match
  // "3.12.0".
  const char next = running[builtFor.size()];
  return !(next >= '0' && next <= '9');
}

std::optional<std::string> interpreterVersionError(const std::string& builtFor,
                                                   const std::string& running) {
  if (interpreterVersionMatches(builtFor, running)) return std::nullopt;
  return "Python version mismatch: module was compiled for Python " + builtFor +
         ", but the interpreter version is incompatible: " + running + ".";
}
