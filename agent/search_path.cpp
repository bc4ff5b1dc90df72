/*
 * Resolves a program name to a path by probing candidate directories in order, giving an empty
 * string when nothing acceptable is found. The extension list and the directory list are built
 * first from the SearchPathEnv, and the probing goes through the callbacks in that struct, so the
 * search rules themselves stay free of system calls. Each candidate directory carries a flag for
 * whether it was an absolute PATH entry, and that flag decides whether a match is returned or held
 * back.
 */
#include "search_path.hpp"

#include <vector>

#include "platform/files.hpp"
#include "text.hpp"

namespace {

// Empty pieces are kept: "/bin::/usr" split at ':' gives "/bin", "" and "/usr", and an empty list
// gives one empty piece. searchDirs needs them to see empty PATH entries.
std::vector<std::string> split(const std::string& list, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(separator, start);
    parts.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> executableExtensions(const SearchPathEnv& env) {
  if (!env.windowsRules) return {};
  std::vector<std::string> exts;
  if (env.pathExt && !env.pathExt->empty()) {
    for (std::string& e : split(text::lowerAscii(*env.pathExt), ';')) {
      if (e.empty()) continue;
      if (e[0] != '.') e.insert(e.begin(), '.');
      exts.push_back(e);
    }
  }
  // Reached with PATHEXT unset, empty or made of semicolons alone. Otherwise "EXE;.Bat" has become
  // ".exe" and ".bat", in that order.
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

std::string join(const SearchPathEnv& env, const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == env.pathSeparator || last == '/') return dir + name;
  return dir + env.pathSeparator + name;
}

// The file that name stands for in dir: the name itself, then with each extension.
std::optional<std::string> findIn(const SearchPathEnv& env, const std::string& dir, const std::string& name,
                                  const std::vector<std::string>& exts) {
  std::string base = join(env, dir, name);
  if (env.isExecutableFile(base)) return base;
  for (const std::string& ext : exts) {
    if (env.isExecutableFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

struct Candidate {
  std::string dir;
  bool trusted;  // an absolute PATH entry
};

std::vector<Candidate> searchDirs(const SearchPathEnv& env) {
  std::vector<Candidate> dirs;
  if (env.windowsRules && !env.noDefaultCurrentDir) dirs.push_back({env.currentDir, false});
  if (!env.path) return dirs;
  for (const std::string& entry : split(*env.path, env.listSeparator)) {
    if (entry.empty()) {
      // POSIX reads an empty entry as the current directory; Windows skips it.
      if (!env.windowsRules) dirs.push_back({env.currentDir, false});
      continue;
    }
    if (env.isAbsolute(entry)) {
      dirs.push_back({entry, true});
    } else {
      // Anchoring the entry to currentDir makes it usable, but it still depends on where the agent
      // was started, so it stays untrusted.
      dirs.push_back({join(env, env.currentDir, entry), false});
    }
  }
  return dirs;
}

}  // namespace

std::string lookPath(const std::string& name, const SearchPathEnv& env) {
  const std::vector<std::string> exts = executableExtensions(env);
  // Holds the first match if it was untrusted. The second match settles the search either way, so
  // directories after it are not probed.
  std::optional<std::string> refused;
  for (const Candidate& dir : searchDirs(env)) {
    std::optional<std::string> found = findIn(env, dir.dir, name, exts);
    if (!found) continue;
    if (!refused) {
      if (dir.trusted) return *found;
      refused = found;
      continue;
    }
    // A match in an untrusted place stands unless the next match is the
    // same file reached through a trusted entry.
    if (dir.trusted && env.sameFile(*refused, *found)) return *found;
    return {};
  }
  // No match at all, or a single untrusted one with nothing after it to confirm it.
  return {};
}

SearchPathEnv systemSearchPathEnv() {
  SearchPathEnv env;
#ifdef _WIN32
  env.windowsRules = true;
  env.pathExt = platform::getEnv("PATHEXT");
  env.noDefaultCurrentDir = platform::getEnv("NoDefaultCurrentDirectoryInExePath").has_value();
#endif
  env.currentDir = platform::currentDir();
  env.path = platform::getEnv("PATH");
  env.listSeparator = platform::pathListSeparator();
  env.pathSeparator = platform::pathSeparator();
  env.isExecutableFile = platform::isExecutableFile;
  env.sameFile = platform::sameFile;
  env.isAbsolute = platform::isAbsolutePath;
  return env;
}
