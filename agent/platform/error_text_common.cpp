/*
 * Puts operation and path before the platform's message: "open a.c: <message>".
 */
#include "platform/error_text.hpp"

namespace platform {

std::string errorText(const std::string& operation, const std::string& path, unsigned long code) {
  return operation + " " + path + ": " + systemMessage(code);
}

}  // namespace platform
