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

// A copy of the fixture program with script attached, made in dir under
// the name the agent gives the programs it runs. Returns its path.
inline std::string programWithScript(const TempDir& dir, const std::string& script) {
  std::ifstream in(std::filesystem::path(FIXTURE_PROGRAM), std::ios::binary);
  std::ostringstream image;
  image << in.rdbuf();
  EXPECT_FALSE(image.str().empty()) << "fixture program not found at " << FIXTURE_PROGRAM;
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

}  // namespace fixture_program
