// The agent: serves the playground page on the loopback address until it
// cannot, then says why and exits with status 1.
#include <string>

#include "compiler.hpp"
#include "log.hpp"
#include "notices.hpp"
#include "peer_policy.hpp"
#include "platform/child_processes.hpp"
#include "platform/console.hpp"
#include "platform/limits.hpp"
#include "platform/memory.hpp"
#include "platform/peer_owner.hpp"
#include "platform/surroundings.hpp"
#include "run_deadlines.hpp"
#include "server.hpp"

namespace {

constexpr const char* port = "9400";
constexpr const char* kListenHost = "127.0.0.1";

// Said once at start, so that a learner hears of what will keep the agent
// from working before the first compile finds out.
void sayWhatWillNotWork() {
  if (std::string note = accountNote(platform::checkAccount()); !note.empty()) logLine(note);
  if (findCompiler().empty()) logLine(compilerMissingNote(agentFolder()));
}

// Who or what holds the port, where the system can tell.
void sayWhyNotListening(const Result<>& stopped, uint16_t listenPort) {
  const platform::PortHolder holder = platform::findPortHolder(listenPort);
  const bool excluded = !holder.listed && stopped.kind != ErrorKind::AddressInUse &&
                        platform::portIsExcluded(kListenHost, listenPort);
  for (const std::string& line : listenFailureNotes(stopped.kind, holder, excluded, listenPort))
    logLine(line);
}

}  // namespace

int main() {
  // First: before any thread starts (see child_processes.hpp).
  const platform::ChildSetup children = platform::prepareChildProcesses();
  platform::raiseDescriptorLimit();
  platform::shareOneHeap();
  platform::returnBigBlocksAtOnce();
  startLogWriter();
  platform::setConsoleTitle("파로 에이전트");
  runDeadlines();  // started now, while a thread surely can be had; a run that finds none tries again
  platform::writeStdout(std::string("파로 에이전트 시작: ws://localhost:") + port + "\n");
  if (Result<platform::PeerLookupCheck> lookup = platform::checkPeerLookup(); !lookup.ok()) {
    logLine(peerCheckOffLog(lookup.error));
  } else if (!lookup.value.slower.empty()) {
    logLine(peerCheckSlowLog(lookup.value.slower));
  }
  if (!children.unbound.empty()) logLine(childrenUnboundNote(children.unbound));
  sayWhatWillNotWork();
  const auto listenPort = static_cast<uint16_t>(std::stoi(port));
  Result<> stopped = serve(kListenHost, listenPort);
  logLine(stopped.error);
  sayWhyNotListening(stopped, listenPort);
  // Nothing the agent started outlives it, whichever way it ends.
  platform::endAllChildProcesses();
  flushLog();
  platform::waitForEnterIfConsoleIsOurs("Enter 키를 누르면 닫힙니다\n");
  return 1;
}
