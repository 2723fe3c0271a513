#pragma once

#include <optional>
#include <string>

// A module runs only in the interpreter version it was built for: the running version
// string must begin with builtFor ("3.11") and must not go on with another digit ("3.110").
bool interpreterVersionMatches(const std::string& builtFor, const std::string& running);

// The ImportError text for a refused interpreter, or nothing when it matches.
std::optional<std::string> interpreterVersionError(const std::string& builtFor,
                                                   const std::string& running);
