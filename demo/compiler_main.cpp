// The demo compiler: stands where the native compiler of the 파로 language
// would, so that the agent works out of the box. Invoked as
// "compiler.exe --no-pause <source>", it checks the source and writes
// playground.exe beside it: a copy of demo-runtime (found beside this
// executable) with the compiled program attached. Problems go to standard
// output as "<file>:<line>: <message>" and end it with status 1.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "image.hpp"
#include "os.hpp"
#include "parser.hpp"
#include "program.hpp"

namespace {

namespace fs = demo::os::fs;
using demo::os::Stream;

// The start script recognises its own demo compiler by this text, so that
// it replaces only a compiler.exe that it put there itself.
constexpr std::string_view identity = "paro-agent-demo-compiler";

// The real compiler pauses for a key press at the end unless told not to;
// this one never pauses, so the flag is accepted and optional.
constexpr std::string_view noPauseFlag = "--no-pause";

int64_t usage() {
  demo::os::write(Stream::Err, std::string(identity) + ": 사용법: compiler.exe --no-pause <소스 파일>\n");
  return 2;
}

fs::path findRuntime() {
  fs::path dir = demo::os::ownExecutable().parent_path();
#ifdef _WIN32
  const char* names[] = {"demo-runtime.exe", "demo-runtime"};
#else
  const char* names[] = {"demo-runtime", "demo-runtime.exe"};
#endif
  for (const char* name : names) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) return dir / name;
  }
  return {};
}

void printDiagnostics(const std::string& fileName, const demo::ParseResult& parsed) {
  std::string text;
  for (const demo::Diagnostic& d : parsed.diagnostics) {
    text += fileName + ":" + std::to_string(d.line) + ": " + d.message + "\n";
  }
  if (parsed.truncated) text += fileName + ": 오류가 너무 많아 나머지는 생략합니다\n";
  demo::os::write(Stream::Out, text);
}

int64_t compile(const std::vector<fs::path>& args) {
  std::vector<fs::path> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (!rest.empty() && demo::os::utf8(rest.front()) == noPauseFlag) rest.erase(rest.begin());
  if (rest.size() != 1) return usage();
  const fs::path& sourcePath = rest.front();

  std::optional<std::string> source = demo::os::readFile(sourcePath);
  if (!source) {
    demo::os::write(Stream::Err,
                    "demo-compiler: 소스 파일을 읽을 수 없습니다: " + demo::os::utf8(sourcePath) + "\n");
    return 2;
  }
  demo::ParseResult parsed = demo::parse(*source);
  if (!parsed.diagnostics.empty()) {
    printDiagnostics(demo::os::utf8(sourcePath.filename()), parsed);
    return 1;
  }

  fs::path runtimePath = findRuntime();
  std::optional<std::string> runtime;
  if (!runtimePath.empty()) runtime = demo::os::readFile(runtimePath);
  if (!runtime) {
    demo::os::write(Stream::Err, "demo-compiler: demo-runtime이 컴파일러 옆에 없습니다: " +
                                     demo::os::utf8(demo::os::ownExecutable().parent_path()) + "\n");
    return 1;
  }
  fs::path output = sourcePath.parent_path() / "playground.exe";
  std::string error =
      demo::os::writeExecutable(output, *runtime, demo::attachment(demo::encode(parsed.program)));
  if (!error.empty()) {
    demo::os::write(Stream::Err, "demo-compiler: " + error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// wmain: arguments arrive in UTF-16, so a path with Korean letters survives.
int wmain(int argc, wchar_t** argv) { demo::os::exitNow(compile({argv, argv + argc})); }
#else
int main(int argc, char** argv) { demo::os::exitNow(compile({argv, argv + argc})); }
#endif
