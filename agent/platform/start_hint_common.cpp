#include "platform/start_hint.hpp"

namespace platform {

namespace {

// The codes as winerror.h has them; this file builds on POSIX too.
// https://learn.microsoft.com/en-us/windows/win32/debug/system-error-codes--0-499-
constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kPathNotFound = 3;
constexpr unsigned long kVirusInfected = 225;
constexpr unsigned long kVirusDeleted = 226;
// https://learn.microsoft.com/en-us/windows/win32/debug/system-error-codes--1000-1299-
constexpr unsigned long kAccessDisabledByPolicy = 1260;
// https://learn.microsoft.com/en-us/windows/win32/debug/system-error-codes--4000-5999-
constexpr unsigned long kSystemIntegrityPolicyViolation = 4551;

}  // namespace

std::string missingProgramHint() {
  return "실행할 파일이 없습니다. 다른 페이지의 컴파일이 지웠거나 Windows 보안(Microsoft Defender)이 "
         "격리했을 수 있습니다. 다시 컴파일해 보고, 또 없어지면 Windows 보안의 '보호 기록'을 확인하세요.";
}

std::string windowsStartFailureHint(unsigned long win32Error) {
  switch (win32Error) {
    // AppLocker and software restriction policies answer a blocked start with
    // ERROR_ACCESS_DISABLED_BY_POLICY. Their default rules let programs run
    // only from Program Files and Windows, so a school PC refuses everything
    // under %TEMP%, where the workspace is.
    case kAccessDisabledByPolicy:
      return "Windows 정책(AppLocker 또는 소프트웨어 제한 정책)이 이 프로그램의 실행을 막았습니다. "
             "학교나 회사 PC에서 흔한 설정입니다. 관리자에게 컴파일러가 있는 폴더와 "
             "%TEMP%\\paro-playground 폴더의 프로그램 실행을 허용해 달라고 하세요 (README-ko.txt 참고).";
    // Smart App Control and App Control for Business (WDAC) refuse an
    // unsigned program with ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION, and
    // offer no "Run anyway".
    case kSystemIntegrityPolicyViolation:
      return "스마트 앱 컨트롤(또는 Windows Defender 애플리케이션 제어)이 서명되지 않은 이 프로그램을 "
             "막았습니다. 이 차단에는 \"그래도 실행\"이 없습니다. 무엇을 할 수 있는지는 README-ko.txt를 "
             "보세요.";
    // Defender's real-time protection answers a start of a file it has
    // judged with ERROR_VIRUS_INFECTED, and ERROR_VIRUS_DELETED once it has
    // removed it. A program the learner just compiled is most likely a
    // false positive.
    case kVirusInfected:
      return "Windows 보안(Microsoft Defender)이 이 파일을 바이러스로 판단해 막았습니다. 방금 컴파일한 "
             "프로그램이라면 오진일 가능성이 큽니다. Windows 보안의 '보호 기록'을 확인하고, 오진 신고 "
             "방법은 README-ko.txt를 보세요.";
    case kVirusDeleted:
      return "Windows 보안(Microsoft Defender)이 이 파일을 바이러스로 판단해 지웠습니다. 방금 컴파일한 "
             "프로그램이라면 오진일 가능성이 큽니다. Windows 보안의 '보호 기록'을 확인하고, 오진 신고 "
             "방법은 README-ko.txt를 보세요.";
    // The file went between compile and run: another page's failed compile
    // deleted it, or a scanner took it away (a quarantined file is simply
    // not found).
    case kFileNotFound:
    case kPathNotFound:
      return missingProgramHint();
    default:
      return {};
  }
}

}  // namespace platform
