#pragma once

#include <string>

// Trims leading and trailing white space and lower-cases what is left, byte by byte, so
// that option names such as " Gini " match "gini".
std::string normalizeOption(std::string s);
