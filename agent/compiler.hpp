#pragma once
// Turning a page's source text into an executable with the native compiler.
#include <chrono>
#include <string>

struct CompileResult {
  bool Success = false;
  std::string ExePath;                  // set on success
  std::string Errors;                   // set on failure; may be empty
  std::chrono::nanoseconds Elapsed{0};  // the compiler's run time on a monotonic clock
};

class OwnBuildFolder;

// Writes code into the workspace, runs the compiler on it and reports. With
// own, in that connection's own folder inside the workspace.
CompileResult compile(const std::string& code, OwnBuildFolder* own = nullptr);

// The folder the agent's own file lies in, where findCompiler() looks
// first; where the agent runs, when the system cannot say.
std::string agentFolder();

// The native compiler beside the agent or on the search path; empty when none.
std::string findCompiler();
