#include "compiler.hpp"

#include <array>

#include "log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "search_path.hpp"

namespace {

// Preferred first.
constexpr std::array<const char*, 2> kCompilerNames = {"compiler.exe", "네이티브컴파일러.exe"};

// The workspace is fixed and shared by every connection of the process.
struct Workspace {
  std::string dir;
  std::string source;
  std::string executable;
};

Workspace workspace() {
  std::string dir = platform::joinPath(platform::tempDir(), "paro-playground");
  return Workspace{dir, platform::joinPath(dir, "playground.파로"),
                   platform::joinPath(dir, "playground.exe")};
}

std::string readAll(platform::PipeReader& pipe) {
  std::string output;
  char buf[16384];
  while (size_t n = pipe.read(buf, sizeof buf)) output.append(buf, n);
  return output;
}

CompileResult failure(std::string errors, std::chrono::nanoseconds elapsed = {}) {
  return CompileResult{false, {}, std::move(errors), elapsed};
}

}  // namespace

std::string findCompiler() {
  std::string home = platform::parentDir(platform::ownExecutablePath());
  if (home.empty()) home = platform::currentDir();
  for (const char* name : kCompilerNames) {
    std::string candidate = platform::joinPath(home, name);
    if (platform::checkExists(candidate).ok()) return candidate;
  }
  const SearchPathEnv env = systemSearchPathEnv();
  for (const char* name : kCompilerNames) {
    std::string found = lookPath(name, env);
    if (!found.empty()) return found;
  }
  return {};
}

CompileResult compile(const std::string& code) {
  const Workspace ws = workspace();
  if (Result<> made = platform::createWorkDir(ws.dir); !made.ok()) {
    return failure("작업 디렉토리 생성 실패: " + made.error);
  }
  // Gone before the build, so that a failed build cannot leave an older
  // program behind to be run. A program still running from it may keep it
  // locked on Windows; then it stays.
  platform::removeFile(ws.executable);
  if (Result<> written = platform::writeFile(ws.source, code); !written.ok()) {
    return failure("파일 저장 실패: " + written.error);
  }
  const std::string compilerPath = findCompiler();
  if (compilerPath.empty()) return failure("네이티브컴파일러를 찾을 수 없습니다");

  const auto start = std::chrono::steady_clock::now();
  platform::SpawnRequest request{
      compilerPath, {"--no-pause", ws.source}, ws.dir, platform::OutputMode::Combined};
  Result<platform::Spawned> started = platform::spawn(request);
  if (!started.ok()) {
    // The page only learns that the build failed; the console says why
    // (not a program, blocked by policy, no permission...).
    logLine("네이티브컴파일러를 실행할 수 없습니다: " + started.error);
    if (!started.hint.empty()) logLine(started.hint);
    return failure({}, std::chrono::steady_clock::now() - start);
  }
  // The pipe ends only when every process holding it has closed it, so a
  // helper the compiler leaves behind is waited for too.
  std::string output = readAll(*started.value.out);
  platform::ExitStatus status = started.value.child->wait();
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;

  if (!status.waited || status.code != 0) return failure(std::move(output), elapsed);
  if (Result<> built = platform::checkExists(ws.executable); !built.ok()) {
    return failure("컴파일은 완료되었으나 출력 파일을 찾을 수 없습니다: " + built.error + "\n" + output,
                   elapsed);
  }
  return CompileResult{true, ws.executable, {}, elapsed};
}
