/*
 * Runs a table of origin strings through allowed() and checks each verdict: two localhost ports,
 * one fixed https host and the preview hosts are let in.
 */
#include "origin.hpp"

#include <gtest/gtest.h>

TEST(Origin, PlaygroundOriginsOnly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The refused entries are mostly near misses of an accepted one, off by a scheme, a port, letter
  // case, a trailing slash or extra text around the host. The part after "paro-playground-" may be
  // empty, but its hyphen may not be missing.
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"http://localhost:3001", true},
      {"https://playground.paro-lang.dev", true},
      {"https://paro-playground-.preview.paro-lang.dev", true},
      {"https://paro-playground-feature-x-1a2b.preview.paro-lang.dev", true},
      {"", false},
      {"null", false},
      {"http://localhost:3000/", false},
      {"http://localhost:30000", false},
      {"http://127.0.0.1:3000", false},
      {"http://LOCALHOST:3000", false},
      {"https://localhost:3000", false},
      {"https://playground.paro-lang.dev.attacker.example", false},
      {"https://playground.paro-lang.dev:443", false},
      {"http://paro-playground-x.preview.paro-lang.dev", false},
      {"https://paro-playground-x.preview.paro-lang.dev/", false},
      {"https://paro-playground.preview.paro-lang.dev", false},
      {"https://evil-paro-playground-x.preview.paro-lang.dev", false},
      {"https://paro-playground-.preview.paro-lang.dev.evil", false},
      {"https://paro-playground-x.evil.dev", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.origin), c.allowed) << c.origin;
}
