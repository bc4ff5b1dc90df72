#pragma once
// The folder inside the workspace where one connection that said hello
// compiles, apart from every other page, so that its run starts its own
// build and never another tab's. The compiler writes the same two names
// there (playground.파로, playground.exe) as in the shared workspace.
//
// Made at the connection's first compile after hello; removed, with what
// is in it, when the holder is destroyed: a Session lives until its
// connection has gone and no program of it still runs (a running program
// holds its file on Windows).
#include <string>

#include "result.hpp"

class OwnBuildFolder {
 public:
  OwnBuildFolder() = default;
  ~OwnBuildFolder();
  OwnBuildFolder(const OwnBuildFolder&) = delete;
  OwnBuildFolder& operator=(const OwnBuildFolder&) = delete;

  // The folder inside workspaceDir, made now when it is not yet. Called
  // from the connection's loop only. The error reads as createWorkDir's.
  Result<std::string> ensure(const std::string& workspaceDir);

 private:
  std::string path_;  // empty until made
};
