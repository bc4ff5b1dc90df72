/*
 * Packs a program for the end of an executable and finds it again working backwards from the last
 * byte, so the executable's own size is never needed.
 */
#include "image.hpp"

#include <cstdint>

namespace demo {

namespace {

constexpr std::string_view magic = "PARODEMO";
constexpr size_t trailerSize = 8 + magic.size();

}  // namespace

std::string attachment(std::string_view encodedProgram) {
  std::string out(encodedProgram);
  uint64_t size = encodedProgram.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += magic;
  return out;
}

std::optional<std::string_view> attachedProgram(std::string_view image) {
  if (image.size() < trailerSize || !image.ends_with(magic)) return std::nullopt;
  size_t lengthAt = image.size() - trailerSize;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | static_cast<unsigned char>(image[lengthAt + static_cast<size_t>(i)]);
  // A length larger than everything before the trailer cannot be real, and the subtraction below
  // would wrap around.
  if (size > lengthAt) return std::nullopt;
  return image.substr(lengthAt - static_cast<size_t>(size), static_cast<size_t>(size));
}

}  // namespace demo
