#include "compiler.hpp"

#include <array>
#include <memory>
#include <optional>

#include "log.hpp"
#include "own_build.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "search_path.hpp"
#include "subprocess.hpp"
#include "workspace.hpp"

namespace {

// Preferred first.
constexpr std::array<const char*, 2> kCompilerNames = {"compiler.exe", "네이티브컴파일러.exe"};

CompileResult failure(std::string errors, std::chrono::nanoseconds elapsed = {}) {
  return CompileResult{false, {}, std::move(errors), elapsed};
}

}  // namespace

std::string agentFolder() {
  std::string folder = platform::parentDir(platform::ownExecutablePath());
  if (folder.empty()) folder = platform::currentDir();
  return folder;
}

std::string findCompiler() {
  const std::string home = agentFolder();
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

CompileResult compile(const std::string& code, OwnBuildFolder* own) {
  Result<Workspace> prepared = prepareWorkspace();
  if (!prepared.ok()) return failure("작업 디렉토리 생성 실패: " + prepared.error);
  if (own != nullptr) {
    Result<std::string> folder = own->ensure(prepared.value.dir);
    if (!folder.ok()) return failure("작업 디렉토리 생성 실패: " + folder.error);
    prepared.value = Workspace{folder.value, platform::joinPath(folder.value, "playground.파로"),
                               platform::joinPath(folder.value, "playground.exe")};
  }
  const Workspace& ws = prepared.value;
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
  // No time limit, and both streams in one pipe: the page gets the
  // compiler's messages in the order it wrote them.
  const std::shared_ptr<Subprocess> compiler = Subprocess::create(Subprocess::Options{
      .request = {compilerPath, {"--no-pause", ws.source}, ws.dir, platform::OutputMode::Combined},
  });
  if (std::optional<platform::StartFailure> failed = compiler->start()) {
    // The page only learns that the build failed; the console says why
    // (not a program, blocked by policy, no permission...).
    logLine("네이티브컴파일러를 실행할 수 없습니다: " + failed->reason.error);
    if (!failed->hint.empty()) logLine(failed->hint);
    return failure({}, std::chrono::steady_clock::now() - start);
  }
  // The pipe ends only when every process holding it has closed it, so a
  // helper the compiler leaves behind is waited for too.
  compiler->readOutput();
  Subprocess::End end = compiler->finish();
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;

  if (end.status.code != 0) return failure(std::move(end.output), elapsed);
  if (Result<> built = recordBuild(ws.executable); !built.ok()) {
    return failure("컴파일은 완료되었으나 출력 파일을 찾을 수 없습니다: " + built.error + "\n" + end.output,
                   elapsed);
  }
  return CompileResult{true, ws.executable, {}, elapsed};
}
