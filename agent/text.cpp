/*
 * Lowers the ASCII letters of a string, keeping other bytes.
 */
#include "text.hpp"

namespace text {

std::string lowerAscii(std::string s) {
  for (char& c : s) c = toLowerAscii(c);
  return s;
}

}  // namespace text
