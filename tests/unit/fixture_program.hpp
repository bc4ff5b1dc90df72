#pragma once
// Copies of the fixture program (fixtures/README.md) with a script
// attached, the way the fixture compiler makes them, so that a test runs the
// same program on Linux and under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "../../fixtures/script.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fixture_program {

// A fresh directory under the temporary directory, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    const std::string unique = name + "-" + std::to_string(std::random_device{}());
    path_ = std::filesystem::temp_directory_path() / std::u8string(unique.begin(), unique.end());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside (or of the directory itself), as UTF-8.
  std::string utf8(const std::string& name = "") const {
    const auto text = (name.empty() ? path_ : path_ / std::u8string(name.begin(), name.end())).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path path_;
};

// The fixture program beside the running test executable (the build puts
// it there).
inline std::filesystem::path fixtureProgramPath() {
#ifdef _WIN32
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path() / L"fixture-program.exe";
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fixture-program";
#endif
}

// A copy of the fixture program with script attached, made in dir under
// the name the agent gives the programs it runs. Returns its path.
inline std::string programWithScript(const TempDir& dir, const std::string& script) {
  const std::filesystem::path fixture = fixtureProgramPath();
  std::ifstream in(fixture, std::ios::binary);
  std::ostringstream image;
  image << in.rdbuf();
  const std::u8string shown = fixture.u8string();
  EXPECT_FALSE(image.str().empty()) << "fixture program not found at "
                                    << std::string(shown.begin(), shown.end());
  const std::string program = dir.utf8("playground.exe");
  const std::filesystem::path file(std::u8string(program.begin(), program.end()));
  std::ofstream(file, std::ios::binary) << image.str() << script << script::trailerFor(script);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return program;
}

// A program that performs script when run, in a directory of its own.
class Program {
 public:
  explicit Program(const std::string& script)
      : dir_("paro-unit-program"), path_(programWithScript(dir_, script)) {}
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// Everything a program writes to the pipe until its end.
inline std::string readAll(platform::PipeReader* reader) {
  std::string text;
  if (reader == nullptr) return text;
  char buf[4096];
  while (size_t n = reader->read(buf, sizeof buf)) text.append(buf, n);
  return text;
}

}  // namespace fixture_program
