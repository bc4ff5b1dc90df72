/*
 * Exercises the platform layer's path functions, file operations and workspace setup against the
 * real file system. A table drives the textual path functions, one fixture makes the same calls on
 * Windows and POSIX, and a POSIX-only fixture adds modes, links, ownership and a forked child.
 * Both fixtures pick a fresh root in SetUp, tests name entries in it through at(), and TearDown
 * deletes the tree. Success is an empty error string, so failures are compared as text.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/workspace_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#endif

namespace {

struct PathCase {
  const char* path;
  const char* parent;
  bool absolute;
};

#ifdef _WIN32
// Absolute needs both a drive and a separator, or a share: "C:x" depends on the drive's current
// directory and "\x" on the current drive, so neither counts. A root is its own parent, and the
// root of a share keeps its trailing separator.
const PathCase pathCases[] = {
    {"C:\\Users\\a\\agent.exe", "C:\\Users\\a", true},
    {"C:\\agent.exe", "C:\\", true},
    {"C:/x/y/", "C:/x", true},
    {"C:\\", "C:\\", true},
    {"C:x", "C:", false},
    {"\\\\server\\share\\dir\\f", "\\\\server\\share\\dir", true},
    {"\\\\server\\share\\f", "\\\\server\\share\\", true},
    {"\\x", "\\", false},
    {"a\\\\b", "a", false},
    {"name", ".", false},
    {"", "", false},
};
#else
// Separators after and before the last name go with it: "/a//b//" loses "//b//" and leaves "/a". A
// bare name lives in ".", while an empty path stays empty.
const PathCase pathCases[] = {
    {"/usr/bin/agent", "/usr/bin", true},
    {"/agent", "/", true},
    {"/a//b//", "/a", true},
    {"/", "/", true},
    {"a/b", "a", false},
    {"name", ".", false},
    {"", "", false},
};
#endif

TEST(FilePaths, ParentAndAbsoluteness) {
  for (const PathCase& c : pathCases) {
    EXPECT_EQ(platform::parentDir(c.path), c.parent) << c.path;
    EXPECT_EQ(platform::isAbsolutePath(c.path), c.absolute) << c.path;
  }
}

TEST(FilePaths, JoinAddsOneSeparator) {
  std::string sep(1, platform::pathSeparator());
  EXPECT_EQ(platform::joinPath("dir", "f"), "dir" + sep + "f");
  EXPECT_EQ(platform::joinPath("dir" + sep, "f"), "dir" + sep + "f");
  // An empty directory adds no separator, or the relative "f" would turn into "/f" at the root.
  EXPECT_EQ(platform::joinPath("", "f"), "f");
}

namespace fs = std::filesystem;

// Our paths are UTF-8 everywhere; std::filesystem must be told so.
fs::path nativePath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// The same calls on both platforms, in a fresh directory whose name has
// Korean letters, as a Korean user name puts them in the temporary path.
class Files : public ::testing::Test {
 protected:
  // Only the name is chosen here. The directory comes into being when a test calls createWorkDir
  // below it, and the clock tick keeps successive tests apart.
  void SetUp() override {
    auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    root = platform::joinPath(platform::tempDir(), "파일-test-" + std::to_string(tick));
  }
  void TearDown() override {
    // The error_code overload does not throw, and a root that was never created is no error
    // either.
    std::error_code ignored;
    fs::remove_all(nativePath(root), ignored);
  }
  std::string at(const std::string& name) const { return platform::joinPath(root, name); }

  std::string root;
};

TEST_F(Files, WorkspaceRoundTrip) {
  std::string work = at("작업");
  ASSERT_EQ(platform::createWorkDir(work).error, "");
  // The second call must accept the directory that the first one made.
  ASSERT_EQ(platform::createWorkDir(work).error, "");
  EXPECT_EQ(platform::checkExists(work).error, "");

  std::string src = platform::joinPath(work, "playground.파로");
  ASSERT_EQ(platform::writeFile(src, "print 1").error, "");
  ASSERT_EQ(platform::writeFile(src, "").error, "");
  EXPECT_EQ(platform::checkExists(src).error, "");
  EXPECT_EQ(fs::file_size(nativePath(src)), 0u);
  EXPECT_TRUE(platform::sameFile(src, platform::joinPath(platform::parentDir(src), "playground.파로")));
  EXPECT_FALSE(platform::sameFile(src, work));

  platform::removeFile(src);
  std::string gone = platform::checkExists(src).error;
  // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
  // reason after the prefix differs between platforms and is left open.
  EXPECT_EQ(gone.rfind("stat " + src + ": ", 0), 0u) << gone;
  platform::removeFile(src);  // a second time: nothing to report

  std::string blocked = platform::joinPath(src, "x");
  EXPECT_EQ(platform::writeFile(blocked, "x").error.rfind("open " + blocked + ": ", 0), 0u);
}

TEST_F(Files, OwnPathsAreAbsoluteAndExist) {
  for (const std::string& path :
       {platform::tempDir(), platform::currentDir(), platform::ownExecutablePath()}) {
    EXPECT_TRUE(platform::isAbsolutePath(path)) << path;
    EXPECT_EQ(platform::checkExists(path).error, "");
  }
  std::string temp = platform::tempDir();
  // A one-character path is the root itself, which cannot lose its separator.
  EXPECT_TRUE(temp.size() == 1 || temp.back() != platform::pathSeparator()) << temp;
  EXPECT_TRUE(platform::isExecutableFile(platform::ownExecutablePath()));
  EXPECT_FALSE(platform::isExecutableFile(temp));
  EXPECT_EQ(platform::getEnv("FILES_TEST_SURELY_UNSET"), std::nullopt);
}

#ifndef _WIN32

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits. EXPECT is used because ASSERT cannot return from a
// function that has a result.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh directory of its own and a known umask.
class FilesPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is saved first: TearDown puts it back even
    // when the assertion below ends SetUp early. With 022, a file asked for with 0666 gets 0644.
    oldMask_ = ::umask(022);
    std::string pattern = "/tmp/files-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why the pattern is a mutable string
    // and is copied to root only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    ::umask(oldMask_);
  }
  std::string at(const std::string& name) const { return root + "/" + name; }

  std::string root;

 private:
  mode_t oldMask_ = 0;
};

TEST_F(FilesPosix, CreatesMissingParentsAndAPrivateDirectory) {
  std::string dir = at("a/b/work");
  // The trailing slash must not make the last directory count as one of the parents, which get
  // 0755 rather than 0700.
  EXPECT_EQ(platform::createWorkDir(dir + "/").error, "");
  EXPECT_EQ(modeOf(at("a")), 0755u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // A second compile finds the workspace as it left it.
  EXPECT_EQ(platform::createWorkDir(dir).error, "");
}

TEST_F(FilesPosix, RefusesAndKeepsAWorkspaceOthersCouldTamperWith) {
  ASSERT_EQ(::mkdir(at("target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
  std::string linkError = platform::createWorkDir(at("link")).error;
  EXPECT_EQ(linkError, "mkdir " + at("link") + ": is a symbolic link, not a private directory");
  // Refusing must leave the link as it was, neither replaced nor removed.
  EXPECT_EQ(fs::read_symlink(at("link")), at("target"));

  ASSERT_TRUE(std::ofstream(at("file")).good());
  EXPECT_NE(platform::createWorkDir(at("file")).error, "");
  EXPECT_TRUE(fs::is_regular_file(at("file")));

  for (mode_t mode : {0770u, 0702u, 0777u}) {
    // to_string writes decimal, so mode 0770 gives the name "open504".
    std::string dir = at("open" + std::to_string(mode));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0770 would become 0750), but chmod's is not.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    EXPECT_EQ(platform::createWorkDir(dir).error,
              "mkdir " + dir + ": is a directory writable by group or others");
    // The directory is refused as it stands; its mode is not tightened on the way.
    EXPECT_EQ(modeOf(dir), mode);
  }

  // Only root can hand a directory to another user.
  if (::geteuid() == 0) {
    // Mode 0700 leaves the owner as the only thing to object to.
    ASSERT_EQ(::mkdir(at("foreign").c_str(), 0700), 0);
    ASSERT_EQ(::chown(at("foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::createWorkDir(at("foreign")).error,
              "mkdir " + at("foreign") + ": is a directory owned by another user");
  }
}

TEST_F(FilesPosix, WriteFileTruncatesAndNeverFollowsASymlink) {
  std::string path = at("src");
  ASSERT_EQ(platform::writeFile(path, "a much longer first text").error, "");
  // The explicit length carries the NUL, where a plain literal would end at "x". The text is
  // shorter than the first one, so a missing truncation would leave a tail behind.
  ASSERT_EQ(platform::writeFile(path, std::string("x\0y", 3)).error, "");
  EXPECT_EQ(readAll(path), std::string("x\0y", 3));
  EXPECT_EQ(modeOf(path), 0644u);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line runs.
  std::ofstream(at("victim")) << "keep";
  ASSERT_EQ(::symlink(at("victim").c_str(), at("planted").c_str()), 0);
  std::string error = platform::writeFile(at("planted"), "evil").error;
  EXPECT_EQ(error.rfind("open " + at("planted") + ": ", 0), 0u) << error;
  EXPECT_EQ(readAll(at("victim")), "keep");

  // Unlike createWorkDir, writeFile does not create missing parents.
  EXPECT_EQ(platform::writeFile(at("missing/src"), "x").error,
            "open " + at("missing/src") + ": No such file or directory");
}

TEST_F(FilesPosix, ExecutableMeansRegularWithAnExecuteBit) {
  std::ofstream(at("tool")) << "#!/bin/sh\n";
  std::ofstream(at("data")) << "x";
  ASSERT_EQ(::chmod(at("tool").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(at("tool").c_str(), at("toollink").c_str()), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);

  EXPECT_TRUE(platform::isExecutableFile(at("tool")));
  EXPECT_TRUE(platform::isExecutableFile(at("toollink")));
  EXPECT_FALSE(platform::isExecutableFile(at("data")));
  // This directory has execute bits (0755), so the file type has to be checked as well.
  EXPECT_FALSE(platform::isExecutableFile(at("dir")));
  EXPECT_FALSE(platform::isExecutableFile(at("nothing")));
}

TEST_F(FilesPosix, SameFileSeesThroughLinks) {
  std::ofstream(at("f")) << "x";
  // Same content as "f" but another file, so comparing contents would give the wrong answer.
  std::ofstream(at("g")) << "x";
  ASSERT_EQ(::symlink(at("f").c_str(), at("soft").c_str()), 0);
  ASSERT_EQ(::link(at("f").c_str(), at("hard").c_str()), 0);
  EXPECT_TRUE(platform::sameFile(at("f"), at("soft")));
  EXPECT_TRUE(platform::sameFile(at("soft"), at("hard")));
  EXPECT_FALSE(platform::sameFile(at("f"), at("g")));
  EXPECT_FALSE(platform::sameFile(at("f"), at("nothing")));
}

// The way to the workspace is checked as the system walks it: through every
// link, so both the directory holding a link and those it leads into count.
TEST_F(FilesPosix, TheWayToTheWorkspaceIsCheckedThroughEveryLink) {
  // "open" can be written by others and has no sticky bit, "sticky" has one, and "safe" holds the
  // links that lead into them. The modes for others are set with chmod because the umask would cut
  // them from mkdir.
  ASSERT_EQ(::mkdir(at("safe").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(at("open/tmp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("sticky").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(at("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(at("sticky/tmp").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(at("open/tmp").c_str(), at("safe/to-open").c_str()), 0);
  // A relative link is resolved from the directory that holds it, here "safe", so this leads to
  // sticky/tmp. "chain" takes two hops to reach open/tmp.
  ASSERT_EQ(::symlink("../sticky/tmp", at("safe/to-sticky").c_str()), 0);
  ASSERT_EQ(::symlink("to-open", at("safe/chain").c_str()), 0);

  const std::string openWhy =
      " may be written by other users and has no sticky bit, so they could replace what lies below it";
  struct Case {
    std::string tempDir;
    std::string error;  // empty: the workspace is ready
  };
  // Each error names the path as it was asked for, then the directory at fault, "open", even if
  // that is only reached through links or "..". The cases share directories: "sticky/tmp" and
  // "safe/to-sticky" lead to the same "w", so the later one finds it already made.
  const Case cases[] = {
      {at("safe"), ""},
      {at("sticky/tmp"), ""},
      {at("safe/to-sticky"), ""},
      {at("open/tmp"), "mkdir " + at("open/tmp/w") + ": " + at("open") + openWhy},
      {at("safe/to-open"), "mkdir " + at("safe/to-open/w") + ": " + at("open") + openWhy},
      {at("safe/chain"), "mkdir " + at("safe/chain/w") + ": " + at("open") + openWhy},
      {at("safe/../open/tmp"), "mkdir " + at("safe/../open/tmp/w") + ": " + at("open") + openWhy},
  };
  for (const Case& c : cases) {
    Result<platform::WorkDir> dir = platform::prepareWorkDir(c.tempDir, "w");
    EXPECT_EQ(dir.error, c.error) << c.tempDir;
    if (c.error.empty()) {
      EXPECT_EQ(dir.value.path, c.tempDir + "/w");
    }
  }
}

// With both names held, the directory made at random serves every compile
// of this start, and is gone, with what was built in it, once the process
// exits. In a child, whose exit the test can watch.
TEST_F(FilesPosix, BothNamesHeldGiveADirectoryMadeAtRandomThatGoesAtExit) {
  std::ofstream(at("w")) << "x";
  std::ofstream(at("w-" + std::to_string(::geteuid()))) << "x";
  // The child's test failures would not reach this process, so it sends its result through a pipe:
  // the directory's path, or the errors.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("XDG_RUNTIME_DIR");
    Result<platform::WorkDir> first = platform::prepareWorkDir(root, "w");
    Result<platform::WorkDir> again = platform::prepareWorkDir(root, "w");
    const bool same = first.ok() && again.ok() && first.value.path == again.value.path;
    // A file inside makes sure that the cleanup at exit copes with a directory that is not empty.
    if (same) std::ofstream(first.value.path + "/playground.exe") << "built";
    const std::string said = same ? first.value.path : first.error + again.error;
    ssize_t ignored = ::write(report[1], said.data(), said.size());
    static_cast<void>(ignored);
    // std::exit runs exit handlers and static destructors, which _exit would skip. It does not
    // return to the test framework, so the child's TearDown does not delete the root the parent
    // still needs.
    std::exit(same ? 0 : 1);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  // read returns 0 only when no write end is left open, which is why the parent closed its own
  // copy first. Draining the pipe before waitpid also keeps the child from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said.rfind(at("w-"), 0), 0u) << said;
  EXPECT_EQ(said.size(), at("w-XXXXXX").size()) << said;
  EXPECT_FALSE(fs::exists(said)) << said;
}

TEST_F(FilesPosix, FileIdentityIsTheEntryItselfNotWhereALinkLeads) {
  std::ofstream(at("f")) << "x";
  ASSERT_EQ(::symlink(at("f").c_str(), at("soft").c_str()), 0);
  Result<platform::FileIdentity> file = platform::fileIdentity(at("f"));
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(platform::fileIdentity(at("f")).value, file.value);
  // sameFile would follow the link and call these two the same.
  EXPECT_FALSE(platform::fileIdentity(at("soft")).value == file.value);
  EXPECT_EQ(platform::fileIdentity(at("nothing")).error,
            "stat " + at("nothing") + ": No such file or directory");
}

TEST(EnvPosix, TempDirAndUnsetVersusEmpty) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, since the pointer from getenv may not survive the setenv calls below.
  std::string savedValue = saved != nullptr ? saved : "";
  // Trailing separators go, except for the root itself, and an empty value falls back to "/tmp" as
  // if unset.
  const std::pair<const char*, const char*> cases[] = {{"/var/tmp//", "/var/tmp"}, {"/", "/"}, {"", "/tmp"}};
  for (const auto& [value, expected] : cases) {
    ::setenv("TMPDIR", value, 1);
    EXPECT_EQ(platform::tempDir(), expected) << value;
    // getEnv does keep the difference: empty gives an empty string, unset gives nullopt.
    EXPECT_EQ(platform::getEnv("TMPDIR"), std::optional<std::string>(value));
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(platform::tempDir(), "/tmp");
  EXPECT_EQ(platform::getEnv("TMPDIR"), std::nullopt);
  if (saved != nullptr) ::setenv("TMPDIR", savedValue.c_str(), 1);
}

#endif  // _WIN32

}  // namespace
