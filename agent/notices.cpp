/*
 * Turns facts about the port, the account and the child processes into Korean text for the
 * learner. Most of the functions only build text and leave the logging to their caller; an empty
 * result means there is nothing to say. sayStartHint() is the one that delivers, to both the
 * page's messages and the log.
 */
#include "notices.hpp"

#include "log.hpp"
#include "platform/start_hint.hpp"

// Cases run from the most specific knowledge to the least, and the first match returns. Moving the
// listed case up would hide a program name that is known.
std::vector<std::string> listenFailureNotes(ErrorKind kind, const platform::PortHolder& holder, bool excluded,
                                            uint16_t port) {
  using platform::Known;
  const std::string p = std::to_string(port);
  if (holder.processFound && holder.sameProgram) {
    // Under fast user switching the first account's agent keeps the port
    // while that account is only disconnected; this account cannot see its
    // window, and its browser would be refused by that agent anyway.
    if (holder.sameUser == Known::No || holder.sameSession == Known::No) {
      return {"이 PC의 다른 계정(또는 다른 로그인 세션)에서 실행 중인 에이전트가 포트 " + p +
                  "을 쓰고 있습니다. 빠른 사용자 전환으로 그 계정이 로그인된 채 남아 있으면 이렇게 됩니다. "
                  "그 계정을 로그아웃하거나 PC를 다시 시작한 뒤 에이전트를 실행하세요.",
              "그 에이전트는 이 계정의 브라우저에서 오는 연결을 받지 않으므로, 이 계정에서는 쓸 수 "
              "없습니다."};
    }
    return {"에이전트가 이미 실행 중입니다. 작업 표시줄에서 \"파로 에이전트\" 창을 찾아 그 창을 쓰세요."};
  }
  // A process found without a name goes on to the cases below.
  if (holder.processFound && !holder.programName.empty()) {
    return {"다른 프로그램(" + holder.programName + ")이 포트 " + p +
            "을 쓰고 있습니다. 그 프로그램을 끈 뒤 에이전트를 다시 실행하세요."};
  }
  if (holder.listed) {
    return {"다른 프로그램이 포트 " + p +
            "을 쓰고 있는데, 어떤 프로그램인지 알아낼 수 없었습니다. 에이전트가 이미 실행 중인지 작업 "
            "표시줄에서 확인하고, 아니라면 명령 프롬프트에서 netstat -ano | findstr :" +
            p + " 로 그 프로그램의 PID를 찾아 작업 관리자에서 끄세요."};
  }
  if (excluded) {
    return {"포트 " + p +
                "이 Windows가 다른 기능(Hyper-V, WSL, Docker 등)을 위해 예약해 둔 포트 범위에 들어 있어 "
                "쓸 수 없습니다. 이때 netstat에는 아무것도 나오지 않습니다.",
            "명령 프롬프트에서 netsh int ipv4 show excludedportrange protocol=tcp 로 예약된 범위를 "
            "확인하세요. PC를 다시 시작하면 범위가 바뀌어 풀리는 경우가 많습니다. 자세한 방법은 "
            "README-ko.txt에 있습니다."};
  }
  // Reached when the error says the address is taken but no holder was listed.
  if (kind == ErrorKind::AddressInUse) return {"다른 에이전트가 이미 실행 중인 것 같습니다"};
  return {};
}

std::string accountNote(const platform::AccountFacts& facts) {
  // The peer check lets in only processes of the agent's own user: an agent
  // running as the administrator who typed the password refuses every page
  // of the learner.
  if (facts.sameAsSessionUser == platform::Known::No) {
    // Returning here leaves the elevation note out when both apply: this account mismatch stops
    // the pages from connecting, elevation alone does not.
    return "에이전트가 이 Windows에 로그인한 사용자(" + facts.sessionUser + ")가 아닌 다른 계정(" +
           facts.user +
           ")으로 실행되었습니다. '관리자 권한으로 실행'이나 '다른 사용자로 실행'으로 시작하면 이렇게 "
           "됩니다. 이대로는 이 계정의 브라우저에서 오는 연결을 모두 거절하므로, 이 창을 닫고 agent.exe를 "
           "그냥 두 번 클릭해 다시 실행하세요.";
  }
  if (facts.elevated) {
    return "에이전트가 관리자 권한으로 실행되었습니다. 관리자 권한은 필요 없으니 다음부터는 그냥 두 번 "
           "클릭해 실행하세요.";
  }
  return {};
}

std::string compilerMissingNote(const std::string& agentDir) {
  return "네이티브컴파일러(compiler.exe 또는 네이티브컴파일러.exe)를 에이전트가 있는 폴더(" + agentDir +
         ")에서도 PATH에서도 찾지 못했습니다. 컴파일러를 이 폴더에 두기 전까지는 컴파일이 실패합니다. "
         "압축 파일 안에서 바로 실행했다면 먼저 압축을 푸세요.";
}

std::string runStartHint(const std::string& systemHint, bool lastCompileFailed) {
  // The hint is recognised by its whole text, so it must arrive exactly as missingProgramHint()
  // gives it, with nothing added.
  if (lastCompileFailed && systemHint == platform::missingProgramHint()) {
    return "실행할 파일이 없습니다. 이 페이지의 마지막 컴파일이 실패해 프로그램이 만들어지지 "
           "않았습니다. 오류를 고친 뒤 다시 컴파일하세요.";
  }
  return systemHint;
}

std::string childrenUnboundNote(const std::string& systemMessage) {
  return "실행하는 프로그램을 에이전트에 묶어 둘 수 없어, 에이전트가 끝나도 프로그램이 남을 수 있습니다: " +
         systemMessage;
}

void sayStartHint(std::vector<OutMessage>& messages, const std::string& hint) {
  if (hint.empty()) return;
  // The line feed is added for the page only, since logLine() appends its own.
  messages.push_back(OutMessage{.Type = "stderr", .Data = hint + "\n"});
  logLine(hint);
}
