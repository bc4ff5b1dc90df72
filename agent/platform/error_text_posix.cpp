#include <cerrno>
#include <cstring>

#include "platform/error_text.hpp"

namespace platform {

std::string systemMessage(unsigned long code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  return ::strerror_r(static_cast<int>(code), buf, sizeof buf);
}

std::string lastSystemMessage() { return systemMessage(static_cast<unsigned long>(errno)); }

std::string lastErrorText(const std::string& operation, const std::string& path) {
  return errorText(operation, path, static_cast<unsigned long>(errno));
}

}  // namespace platform
