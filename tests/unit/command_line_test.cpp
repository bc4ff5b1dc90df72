#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::buildWindowsCommandLine;
using platform::quoteWindowsArgument;

struct QuoteCase {
  const char* arg;
  const char* quoted;
};

// Each expectation reads back as the original argument under the Windows
// runtime's splitting rules.
const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {"--no-pause", "--no-pause"},
    {"", R"("")"},
    {"a b", R"("a b")"},
    {"a\tb", "\"a\tb\""},
    {"a\nb", "\"a\nb\""},
    {"a\vb", "\"a\vb\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(")", R"("\"")"},
    // Backslashes mean nothing special unless a quote follows them.
    {R"(C:\dir\file.exe)", R"(C:\dir\file.exe)"},
    {R"(C:\my dir\file.exe)", R"("C:\my dir\file.exe")"},
    {R"(\\server\share name)", R"("\\server\share name")"},
    // Before a quote they are doubled, and one more escapes the quote.
    {R"(a\"b)", R"("a\\\"b")"},
    {R"(a\\"b)", R"("a\\\\\"b")"},
    // Before the closing quote they are doubled, or they would escape it.
    {R"(C:\my dir\)", R"("C:\my dir\\")"},
    {R"(x y\\)", R"("x y\\\\")"},
    {R"(C:\dir\)", R"(C:\dir\)"},  // unquoted, so nothing to escape
    {"파로", "파로"},
    {"C:\\Users\\홍길동\\AppData\\Local\\Temp\\playground.파로",
     "C:\\Users\\홍길동\\AppData\\Local\\Temp\\playground.파로"},
    {"네이티브 컴파일러", "\"네이티브 컴파일러\""},
};

TEST(CommandLineTest, QuotesArgumentsByTheRuntimeRules) {
  for (const QuoteCase& c : kQuoteCases) {
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << "argument: " << c.arg;
  }
}

TEST(CommandLineTest, JoinsQuotedProgramAndArguments) {
  EXPECT_EQ(buildWindowsCommandLine(R"(C:\paro\compiler.exe)", {}), R"(C:\paro\compiler.exe)");
  EXPECT_EQ(
      buildWindowsCommandLine(R"(C:\Program Files\파로\compiler.exe)",
                              {"--no-pause", R"(C:\Temp dir\paro-playground\playground.파로)"}),
      R"("C:\Program Files\파로\compiler.exe" --no-pause "C:\Temp dir\paro-playground\playground.파로")");
  EXPECT_EQ(buildWindowsCommandLine("prog.exe", {"", "a\"b", ""}), R"(prog.exe "" "a\"b" "")");
}

}  // namespace
