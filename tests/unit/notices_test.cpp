// What the learner is told when the PC keeps the agent from working: the
// decisions over the facts the platform finds, as tables. Most of these
// cases cannot be made to happen under Wine (another account's agent, a
// reserved port range, AppLocker, Smart App Control, Defender).
#include "notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/start_hint.hpp"

namespace {

using platform::Known;
using platform::PortHolder;

PortHolder agentOf(Known sameUser, Known sameSession) {
  return PortHolder{.listed = true,
                    .processFound = true,
                    .sameUser = sameUser,
                    .sameSession = sameSession,
                    .sameProgram = true,
                    .programName = "agent.exe"};
}

TEST(NoticesTest, ListenFailureSaysWhoHoldsThePort) {
  const struct {
    const char* what;
    ErrorKind kind;
    PortHolder holder;
    bool excluded;
    std::vector<std::string> starts;  // the beginning of each line said
  } cases[] = {
      {"our own agent in this session",
       ErrorKind::AddressInUse,
       agentOf(Known::Yes, Known::Yes),
       false,
       {"에이전트가 이미 실행 중입니다."}},
      {"our agent, session unknown",
       ErrorKind::AddressInUse,
       agentOf(Known::Yes, Known::Unknown),
       false,
       {"에이전트가 이미 실행 중입니다."}},
      {"another account's agent (fast user switching)",
       ErrorKind::AddressInUse,
       agentOf(Known::No, Known::No),
       false,
       {"이 PC의 다른 계정", "그 에이전트는"}},
      {"another account's agent whose session could not be read",
       ErrorKind::AddressInUse,
       agentOf(Known::No, Known::Unknown),
       false,
       {"이 PC의 다른 계정", "그 에이전트는"}},
      {"our own account, another session",
       ErrorKind::AddressInUse,
       agentOf(Known::Yes, Known::No),
       false,
       {"이 PC의 다른 계정", "그 에이전트는"}},
      // WSAEACCES beside another account's exclusive socket: the table
      // still names the holder.
      {"another program, by name",
       ErrorKind::Other,
       PortHolder{.listed = true, .processFound = true, .sameUser = Known::No, .programName = "httpd.exe"},
       false,
       {"다른 프로그램(httpd.exe)이 포트 9400을 쓰고 있습니다."}},
      {"a listener without a process we can see",
       ErrorKind::AddressInUse,
       PortHolder{.listed = true, .programName = ""},
       false,
       {"다른 프로그램이 포트 9400을 쓰고 있는데, 어떤 프로그램인지 알아낼 수 없었습니다."}},
      {"a process without a name",
       ErrorKind::AddressInUse,
       PortHolder{.listed = true, .processFound = true, .programName = ""},
       false,
       {"다른 프로그램이 포트 9400을 쓰고 있는데"}},
      {"a reserved range",
       ErrorKind::Other,
       PortHolder{},
       true,
       {"포트 9400이 Windows가 다른 기능(Hyper-V, WSL, Docker 등)",
        "명령 프롬프트에서 netsh int ipv4 show "
        "excludedportrange protocol=tcp"}},
      {"in use, nothing listed (Linux)",
       ErrorKind::AddressInUse,
       PortHolder{},
       false,
       {"다른 에이전트가 이미 실행 중인 것 같습니다"}},
      {"another failure", ErrorKind::Other, PortHolder{}, false, {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = listenFailureNotes(c.kind, c.holder, c.excluded, 9400);
    ASSERT_EQ(lines.size(), c.starts.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.starts[i], 0), 0u) << c.what << ": " << lines[i];
      EXPECT_EQ(lines[i].find('\n'), std::string::npos) << c.what;
    }
  }
  // The Linux line stays what it always was.
  EXPECT_EQ(listenFailureNotes(ErrorKind::AddressInUse, PortHolder{}, false, 9400),
            std::vector<std::string>{"다른 에이전트가 이미 실행 중인 것 같습니다"});
}

TEST(NoticesTest, AccountNoteAsksForANormalStartOrSaysRightsAreNotNeeded) {
  const struct {
    Known same;
    bool elevated;
    const char* start;  // empty: nothing is said
  } cases[] = {
      {Known::No, true, "에이전트가 이 Windows에 로그인한 사용자(PC\\kim)가 아닌 다른 계정(PC\\admin)으로"},
      {Known::No, false, "에이전트가 이 Windows에 로그인한 사용자(PC\\kim)가 아닌 다른 계정(PC\\admin)으로"},
      {Known::Yes, true, "에이전트가 관리자 권한으로 실행되었습니다. 관리자 권한은 필요 없으니"},
      {Known::Unknown, true, "에이전트가 관리자 권한으로 실행되었습니다."},
      {Known::Yes, false, ""},
      {Known::Unknown, false, ""},
  };
  for (const auto& c : cases) {
    const std::string note = accountNote(platform::AccountFacts{c.same, c.elevated, "PC\\admin", "PC\\kim"});
    if (std::string(c.start).empty()) {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(note.rfind(c.start, 0), 0u) << note;
    }
  }
}

TEST(NoticesTest, CompilerMissingNoteSaysWhereTheAgentLooked) {
  const std::string note = compilerMissingNote("C:\\Users\\김\\Downloads");
  EXPECT_NE(note.find("compiler.exe 또는 네이티브컴파일러.exe"), std::string::npos) << note;
  EXPECT_NE(note.find("(C:\\Users\\김\\Downloads)"), std::string::npos) << note;
  EXPECT_NE(note.find("PATH"), std::string::npos) << note;
}

// Which refusals of CreateProcessW get a hint, and of which kind: the codes
// that AppLocker, Smart App Control and Defender answer a start with, and
// a file that has gone. A start refused for any other reason has none.
TEST(NoticesTest, StartFailureHintsForWhatWindowsRefuses) {
  const struct {
    unsigned long code;
    const char* mentions;  // empty: no hint
  } cases[] = {
      {1260, "AppLocker"},            // ERROR_ACCESS_DISABLED_BY_POLICY
      {4551, "스마트 앱 컨트롤"},     // ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION
      {225, "바이러스"},              // ERROR_VIRUS_INFECTED
      {226, "바이러스"},              // ERROR_VIRUS_DELETED
      {2, "실행할 파일이 없습니다"},  // ERROR_FILE_NOT_FOUND
      {3, "실행할 파일이 없습니다"},  // ERROR_PATH_NOT_FOUND
      {5, ""},                        // ERROR_ACCESS_DENIED
      {32, ""},                       // ERROR_SHARING_VIOLATION
      {193, ""},                      // ERROR_BAD_EXE_FORMAT
      {216, ""},                      // ERROR_EXE_MACHINE_TYPE_MISMATCH
      {0, ""},
  };
  for (const auto& c : cases) {
    const std::string hint = platform::windowsStartFailureHint(c.code);
    if (std::string(c.mentions).empty()) {
      EXPECT_EQ(hint, "") << c.code;
    } else {
      EXPECT_NE(hint.find(c.mentions), std::string::npos) << c.code << ": " << hint;
      EXPECT_EQ(hint.find('\n'), std::string::npos) << c.code;
    }
  }
}

// After this page's compile failed, a program that is not there is that
// compile's doing; any other refusal, and a program gone after a good
// compile, keep the system's hint.
TEST(NoticesTest, ARunWithoutProgramAfterAFailedCompileSaysToFixTheErrors) {
  const std::string missing = platform::missingProgramHint();
  const std::string blocked = platform::windowsStartFailureHint(1260);
  const std::string fixErrors =
      "실행할 파일이 없습니다. 이 페이지의 마지막 컴파일이 실패해 프로그램이 만들어지지 않았습니다. 오류를 "
      "고친 "
      "뒤 다시 컴파일하세요.";
  const struct {
    std::string systemHint;
    bool lastCompileFailed;
    std::string said;
  } cases[] = {
      {missing, true, fixErrors},
      {missing, false, missing},
      {blocked, true, blocked},
      {blocked, false, blocked},
      {"", true, ""},
      {"", false, ""},
  };
  EXPECT_EQ(platform::windowsStartFailureHint(2), missing);
  EXPECT_EQ(platform::windowsStartFailureHint(3), missing);
  for (const auto& c : cases) {
    EXPECT_EQ(runStartHint(c.systemHint, c.lastCompileFailed), c.said)
        << c.systemHint << " / " << c.lastCompileFailed;
  }
}

}  // namespace
