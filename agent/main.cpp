// The agent: serves the playground page on the loopback address until it
// cannot, then says why and exits with status 1.
#include <string>

#include "log.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"
#include "server.hpp"

namespace {

constexpr const char* port = "9400";
constexpr const char* listenHost = "127.0.0.1";

}  // namespace

int main() {
  platform::shareOneHeap();
  platform::returnBigBlocksAtOnce();
  platform::writeStdout(std::string("파로 에이전트 시작: ws://localhost:") + port + "\n");
  std::string failure = serve(listenHost, static_cast<uint16_t>(std::stoi(port)));
  logLine(failure);
  return 1;
}
