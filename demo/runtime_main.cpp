// The demo runtime: every playground.exe that the demo compiler writes is a
// copy of this program with a compiled program attached. It reads its own
// executable, finds the program and performs it.
#include <optional>
#include <string>

#include "image.hpp"
#include "interpreter.hpp"
#include "os.hpp"
#include "program.hpp"

namespace {

int64_t run() {
  std::optional<std::string> image = demo::os::readFile(demo::os::ownExecutable());
  std::optional<std::string_view> attached;
  if (image) attached = demo::attachedProgram(*image);
  if (!attached) {
    demo::os::write(
        demo::os::Stream::Err,
        "demo-runtime: 이 실행 파일에는 프로그램이 붙어 있지 않습니다 (demo-compiler로 컴파일하세요)\n");
    return 2;
  }
  std::optional<demo::Program> program = demo::decode(*attached);
  if (!program) {
    demo::os::write(demo::os::Stream::Err, "demo-runtime: 붙어 있는 프로그램이 손상되었습니다\n");
    return 2;
  }
  // The image is no longer needed; a long-running program need not hold it.
  image.reset();
  return demo::perform(*program);
}

}  // namespace

int main() { demo::os::exitNow(run()); }
