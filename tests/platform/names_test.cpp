// The name rules every system's listing shares: wildcard patterns, matched
// ignoring letter case, and the order names are listed in.
#include <string>

#include <gtest/gtest.h>

#include "platform/platform_internal.h"

namespace {

// Two tables pin down how file names are matched against wildcard patterns and how they are
// ordered for listing. Each row is passed straight to the function under test, so rows stand alone
// and a failure prints the pair that caused it.
TEST(Wildcards, MatchTable) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"KVCONFIG.DAT", "k??????*.???", true}, {"kvbanks.dat", "k??????*.???", true},
      {"kv.dat", "k??????*.???", false},      {"kvconfig.data", "k??????*.???", false},
      {"kvconfig", "k??????*.???", false},    {"kc005p110.dat", "k??????*.???", true},
      {"noext", "*.*", true},                 {"a.b.c", "*.*", true},
      {"", "*", true},                        {"abc", "a*b*c", true},
      {"abcbc", "a*bc", true},                {"ab", "a?b", false},
      {"a.dat", "*.dat", true},               {"adat", "*.dat", false},
      {"x.DAT", "X.dat", true},               {"x.dat", "x.da", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::platform_detail::wildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
  // A long hostile name against many stars ends promptly.
  std::string name(5000, 'a');
  // The name holds no b, so the answer is settled only by failing. Trying every way to share 5000
  // letters among the stars would not finish in practice.
  EXPECT_FALSE(kv::platform_detail::wildcardMatch(name, "*a*a*a*a*a*a*a*a*b"));
}

// Letters compare as capitals: Z (0x5A) comes before _ (0x5F), which z (0x7A) would not. Bytes
// count as unsigned, so 0xE9 follows z.
TEST(Wildcards, NameOrderIgnoresCaseThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"A.dat", "a.dat", true}, {"a.dat", "A.dat", false}, {"a.dat", "B.dat", true},
      {"Z", "_", true},         {"kc005", "KC005CPY", true}, {"x", "x", false},
      {"KC1", "kc10", true},    {"\xe9", "z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::platform_detail::nameLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

}  // namespace
