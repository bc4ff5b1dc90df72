// The agent: serves the playground page on the loopback address until it
// cannot, then says why and exits with status 1.
#include <string>

#include "log.hpp"
#include "peer_policy.hpp"
#include "platform/child_processes.hpp"
#include "platform/console.hpp"
#include "platform/limits.hpp"
#include "platform/memory.hpp"
#include "platform/peer_owner.hpp"
#include "run_deadlines.hpp"
#include "server.hpp"

namespace {

constexpr const char* port = "9400";
constexpr const char* kListenHost = "127.0.0.1";

}  // namespace

int main() {
  platform::raiseDescriptorLimit();
  platform::shareOneHeap();
  platform::returnBigBlocksAtOnce();
  startLogWriter();
  platform::setConsoleTitle("파로 에이전트");
  runDeadlines();  // started now, while a thread surely can be had; a run that finds none tries again
  platform::writeStdout(std::string("파로 에이전트 시작: ws://localhost:") + port + "\n");
  std::string slower;
  if (Result<> lookup = platform::checkPeerLookup(slower); !lookup.ok()) {
    logLine(peerCheckOffLog(lookup.error));
  } else if (!slower.empty()) {
    logLine(peerCheckSlowLog(slower));
  }
  platform::prepareChildProcesses(logLine);
  Result<> stopped = serve(kListenHost, static_cast<uint16_t>(std::stoi(port)));
  logLine(stopped.error);
  if (stopped.kind == ErrorKind::AddressInUse) logLine("다른 에이전트가 이미 실행 중인 것 같습니다");
  flushLog();
  platform::waitForEnterIfConsoleIsOurs("Enter 키를 누르면 닫힙니다\n");
  return 1;
}
