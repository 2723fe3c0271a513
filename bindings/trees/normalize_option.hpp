#pragma once

#include <string>

// Trims leading and trailing ASCII white space and lower-cases the ASCII letters of what is
// left, so that option names such as " Gini " match "gini". Other bytes, those of non-ASCII
// characters included, are kept as they are, independent of the locale.
std::string normalizeOption(std::string s);
