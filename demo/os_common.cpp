// The parts of the operating-system layer that the standard library covers
// on both platforms.
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "os.hpp"

namespace demo::os {

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(data.data(), size)) return std::nullopt;
  return data;
}

std::string writeExecutable(const fs::path& path, std::string_view first, std::string_view second) {
  // Removed first: on POSIX a copy that is still running keeps its own file
  // and the new one is written beside it; on Windows a running copy cannot
  // be removed and the write below then fails with a clear message.
  std::error_code ec;
  fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(first.data(), static_cast<std::streamsize>(first.size()));
  out.write(second.data(), static_cast<std::streamsize>(second.size()));
  out.close();
  if (!out) return "cannot write " + utf8(path);
  using fs::perms;
  fs::permissions(
      path,
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, ec);
  return {};
}

std::optional<std::string> readLine() {
  // Bytes read past the last line wait here for the next call; the runtime
  // is the only reader of its input.
  static std::string pending;
  static bool ended = false;
  size_t feed;
  while ((feed = pending.find('\n')) == std::string::npos && !ended) {
    std::string more = readSome();
    if (more.empty())
      ended = true;
    else
      pending += more;
  }
  if (feed == std::string::npos) {
    if (pending.empty()) return std::nullopt;
    feed = pending.size();
  }
  std::string line = pending.substr(0, feed);
  pending.erase(0, feed + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace demo::os
