#include "bindings/trees/normalize_option.hpp"

#include <cstddef>

namespace {

// ASCII only, whatever the process locale: the text is UTF-8, and a locale-aware isspace or
// tolower would treat the bytes of a multi-byte character as Latin-1 letters or blanks and
// break the character (a later message quoting the name would then not decode).
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string normalizeOption(std::string s) {
  std::size_t begin = 0;
  while (begin < s.size() && isAsciiSpace(s[begin])) ++begin;
  std::size_t end = s.size();
  while (end > begin && isAsciiSpace(s[end - 1])) --end;
  std::string out = s.substr(begin, end - begin);
  for (char& c : out) c = asciiLower(c);
  return out;
}
