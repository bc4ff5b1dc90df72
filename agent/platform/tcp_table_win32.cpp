/*
 * Lets Windows report the size needed, then retries with a buffer grown to match.
 */
#include "platform/tcp_table_win32.hpp"

namespace platform {

std::optional<std::vector<char>> fetchTcpTable(ULONG family, TCP_TABLE_CLASS tableClass, DWORD* error) {
  std::vector<char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD result =
        GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, tableClass, 0);
    // The buffer keeps its spare bytes, so callers must count rows by dwNumEntries.
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) {
      if (error) *error = result;
      return std::nullopt;
    }
    // Slack for sockets opened meanwhile: a reported 1000 gives 5096 bytes.
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
  }
  if (error) *error = ERROR_INSUFFICIENT_BUFFER;
  return std::nullopt;
}

}  // namespace platform
