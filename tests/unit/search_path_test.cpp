/*
 * Checks which path lookPath returns for compiler.exe under Windows and POSIX rules, against a
 * file system held in memory. Each case pairs a FakeFiles with a search path; windowsEnv or
 * posixEnv turns them into a SearchPathEnv whose callbacks ask that FakeFiles, and the result is
 * compared with the wanted path. The callbacks keep a reference to the FakeFiles, so it must
 * outlive the environment built from it.
 */
#include "search_path.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// A file system of executable files, with some paths naming the same file.
struct FakeFiles {
  std::set<std::string> files;
  // A linked path needs no entry in files; its target does, since lookups go through identity()
  // first.
  std::map<std::string, std::string> links;  // path -> the file it is

  std::string identity(std::string p) const {
    // "/cwd/./x" and "/cwd/x" are one path.
    for (const char* dot : {"/./", "\\.\\"}) {
      // Erasing two characters leaves the second separator, so repeated dots collapse too:
      // "/././x" becomes "/./x", then "/x".
      for (size_t at; (at = p.find(dot)) != std::string::npos;) p.erase(at, 2);
    }
    // Follows one link only, so a link must name its final file, spelled without dot parts.
    auto it = links.find(p);
    return it == links.end() ? p : it->second;
  }
};

// A path of nullopt means PATH is unset. The extensions and noDefaultCurrentDir are left for the
// test to set.
SearchPathEnv windowsEnv(const FakeFiles& fs, std::optional<std::string> path) {
  SearchPathEnv env;
  env.windowsRules = true;
  env.currentDir = "C:\\cwd";
  env.path = std::move(path);
  env.listSeparator = ';';
  env.pathSeparator = '\\';
  env.isExecutableFile = [&fs](const std::string& p) { return fs.files.count(fs.identity(p)) > 0; };
  env.sameFile = [&fs](const std::string& a, const std::string& b) {
    return fs.identity(a) == fs.identity(b);
  };
  // The size check keeps p[2] in range. "C:\\a" is absolute; "bin" and "C:" are not.
  env.isAbsolute = [](const std::string& p) { return p.size() > 2 && p[1] == ':' && p[2] == '\\'; };
  return env;
}

// The separators and windowsRules keep their SearchPathEnv defaults, so the POSIX cases depend on
// those too.
SearchPathEnv posixEnv(const FakeFiles& fs, std::optional<std::string> path) {
  SearchPathEnv env;
  env.currentDir = "/cwd";
  env.path = std::move(path);
  env.isExecutableFile = [&fs](const std::string& p) { return fs.files.count(fs.identity(p)) > 0; };
  env.sameFile = [&fs](const std::string& a, const std::string& b) {
    return fs.identity(a) == fs.identity(b);
  };
  env.isAbsolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  return env;
}

TEST(SearchPath, WindowsRules) {
  struct Case {
    const char* name;
    FakeFiles fs;
    std::optional<std::string> path;
    std::optional<std::string> pathExt;
    bool noDefaultCurrentDir;
    // Empty both when no file is found and when a match is refused.
    std::string want;
  };
  // The fake compares names exactly, so the ".COM;BAT" row finds "compiler.exe.bat" only if BAT
  // gains its dot and is lowercased. In the linked row, C:\\a\\compiler.exe has the same identity
  // as the match in C:\\cwd, so the absolute path is returned instead of a refusal.
  const std::vector<Case> cases = {
      {"first absolute entry wins",
       {{"C:\\a\\compiler.exe", "C:\\b\\compiler.exe"}, {}},
       "C:\\a;C:\\b",
       {},
       false,
       "C:\\a\\compiler.exe"},
      {"empty entries are skipped",
       {{"C:\\b\\compiler.exe"}, {}},
       ";;C:\\b;",
       {},
       false,
       "C:\\b\\compiler.exe"},
      {"nothing anywhere", {{}, {}}, "C:\\a", {}, false, ""},
      {"no PATH at all", {{"C:\\a\\compiler.exe"}, {}}, std::nullopt, {}, false, ""},
      {"an extension from PATHEXT is appended",
       {{"C:\\a\\compiler.exe.bat"}, {}},
       "C:\\a",
       ".COM;BAT",
       false,
       "C:\\a\\compiler.exe.bat"},
      {"default extensions when PATHEXT is empty",
       {{"C:\\a\\compiler.exe.cmd"}, {}},
       "C:\\a",
       "",
       false,
       "C:\\a\\compiler.exe.cmd"},
      {"the name itself comes before extensions",
       {{"C:\\a\\compiler.exe", "C:\\a\\compiler.exe.com"}, {}},
       "C:\\a",
       {},
       false,
       "C:\\a\\compiler.exe"},
      {"a match in the current directory is refused",
       {{"C:\\cwd\\compiler.exe"}, {}},
       "C:\\a",
       {},
       false,
       ""},
      {"even when a later entry has another file of that name",
       {{"C:\\cwd\\compiler.exe", "C:\\a\\compiler.exe"}, {}},
       "C:\\a",
       {},
       false,
       ""},
      {"unless the later entry reaches the same file",
       {{"C:\\cwd\\compiler.exe"}, {{"C:\\a\\compiler.exe", "C:\\cwd\\compiler.exe"}}},
       "C:\\a",
       {},
       false,
       "C:\\a\\compiler.exe"},
      {"the current directory is not searched when told so",
       {{"C:\\cwd\\compiler.exe", "C:\\a\\compiler.exe"}, {}},
       "C:\\a",
       {},
       true,
       "C:\\a\\compiler.exe"},
      {"a relative entry is refused", {{"C:\\cwd\\bin\\compiler.exe"}, {}}, "bin;C:\\a", {}, true, ""},
  };
  for (const Case& c : cases) {
    SearchPathEnv env = windowsEnv(c.fs, c.path);
    env.pathExt = c.pathExt;
    env.noDefaultCurrentDir = c.noDefaultCurrentDir;
    EXPECT_EQ(lookPath("compiler.exe", env), c.want) << c.name;
  }
}

TEST(SearchPath, PosixRules) {
  struct Case {
    const char* name;
    FakeFiles fs;
    std::string path;
    std::string want;
  };
  // In "/a::/b" the middle entry stands for /cwd, whereas the Windows cases skip empty entries.
  const std::vector<Case> cases = {
      {"absolute entries in order",
       {{"/b/compiler.exe", "/c/compiler.exe"}, {}},
       "/a:/b:/c",
       "/b/compiler.exe"},
      {"no implicit current directory", {{"/cwd/compiler.exe"}, {}}, "/a", ""},
      {"no extensions", {{"/a/compiler.exe.exe"}, {}}, "/a", ""},
      {"an empty entry is the current directory, and refused", {{"/cwd/compiler.exe"}, {}}, "/a::/b", ""},
      {"a dot entry is refused despite a later file",
       {{"/cwd/compiler.exe", "/b/compiler.exe"}, {}},
       ".:/b",
       ""},
      {"a relative entry reaching the same file as a later absolute one",
       {{"/cwd/compiler.exe"}, {{"/b/compiler.exe", "/cwd/compiler.exe"}}},
       ".:/b",
       "/b/compiler.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookPath("compiler.exe", posixEnv(c.fs, c.path)), c.want) << c.name;
}

}  // namespace
