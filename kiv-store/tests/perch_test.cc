/*
 * Checks where the data directory lies and how instance names turn into directories below it. The
 * first part feeds made-up environments to resolve_home_dir and compares the path or the error;
 * later tests change the real environment, which the path functions read again on each call. The
 * rest classifies an instance name by its ending, takes the stem in front of it and joins the two
 * into a nested directory. Names and stems that could lead out of the base directory must be
 * refused before they are joined.
 */
#include "kiv-store/perch.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using namespace kiv::testing;

// The map is moved into the returned function, so the lookup stays valid after the caller's
// temporary is gone. An unset variable gives nullopt and an empty one gives "", a difference the
// chain depends on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kBad = "\xFF\xFE";  // not UTF-8

TEST(Perch, DataDirectoryChain) {
  struct Case {
    std::map<std::string, std::string> env;
    // One field serves both outcomes, because the test turns either result into text before
    // comparing.
    std::string want;  // the path, or the error
  };
  const std::string fatal_absent =
      "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found "
      "(elsewhere set KIV_HOME, XDG_DATA_HOME or HOME)";
  // Differs from fatal_absent only in the reason, which follows USERPROFILE: set but not UTF-8
  // gives this text. A bad KIV_HOME or LOCALAPPDATA is simply passed over.
  const std::string fatal_bad =
      "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not valid "
      "unicode (elsewhere set KIV_HOME, XDG_DATA_HOME or HOME)";
  // The order is KIV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, HOME. An empty USERPROFILE
  // still wins over HOME and gives the relative path AppData/Local/kiv-core, and a relative
  // XDG_DATA_HOME is skipped like an empty one.
  for (const Case& c : std::vector<Case>{
           // KIV_HOME wins, unchanged (not trimmed, not made absolute).
           {{{"KIV_HOME", "/k"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/k"},
           {{{"KIV_HOME", "rel/dir "}}, "rel/dir "},
           // Empty or not UTF-8: skipped.
           {{{"KIV_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/kiv-core"},
           {{{"KIV_HOME", kBad}, {"LOCALAPPDATA", "/l"}}, "/l/kiv-core"},
           {{{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}}, "/l/kiv-core"},
           {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}}, "/u/AppData/Local/kiv-core"},
           {{{"LOCALAPPDATA", kBad}, {"USERPROFILE", "/u"}}, "/u/AppData/Local/kiv-core"},
           // USERPROFILE's emptiness is not tested.
           {{{"USERPROFILE", ""}, {"HOME", "/h"}}, "AppData/Local/kiv-core"},
           {{{"USERPROFILE", "/u"}, {"XDG_DATA_HOME", "/x"}}, "/u/AppData/Local/kiv-core"},
           // Neither Windows variable: the XDG chain.
           {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/kiv-core"},
           {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/kiv-core"},
           {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/kiv-core"},
           {{{"XDG_DATA_HOME", kBad}, {"HOME", "/h"}}, "/h/.local/share/kiv-core"},
           {{{"USERPROFILE", kBad}, {"HOME", "/h"}}, "/h/.local/share/kiv-core"},
           {{{"HOME", "/h"}}, "/h/.local/share/kiv-core"},
           // Nothing usable.
           {{}, fatal_absent},
           {{{"KIV_HOME", ""}, {"LOCALAPPDATA", ""}, {"HOME", ""}}, fatal_absent},
           {{{"XDG_DATA_HOME", "rel"}}, fatal_absent},
           {{{"USERPROFILE", kBad}, {"HOME", ""}}, fatal_bad},
       }) {
    auto r = resolve_home_dir(env_of(c.env));
    std::string got = r ? r->string() : r.error();
    // Lists the variables of the case, so that a failure shows which row it came from.
    std::string vars;
    for (const auto& [k, v] : c.env)
      vars += k + "=" + v + " ";
    EXPECT_EQ(got, c.want) << vars;
  }
  // The fallback ignores KIV_HOME.
  EXPECT_EQ(resolve_fallback_home_dir(env_of({{"KIV_HOME", "/k"}, {"HOME", "/h"}}))->string(),
            "/h/.local/share/kiv-core");
}

// The path functions must not keep the first answer: tests that switch to a temporary home rely on
// a new lookup each time.
TEST(Perch, PathsFollowTheEnvironmentOnEveryCall) {
  ScopedEnv a("KIV_HOME", "/first");
  EXPECT_EQ(home_dir(), "/first");
  EXPECT_EQ(identity_dir(), "/first/identity");
  EXPECT_EQ(epoch_path(), "/first/identity/epoch");
  EXPECT_EQ(roster_path(), "/first/identity/roster.json");
  EXPECT_EQ(subnet_path(), "/first/identity/subnet.json");
  EXPECT_EQ(owlery_dir(), "/first/owlery");
  // shell-w2 ends in a worker suffix, so it is placed under its stem shell instead of directly in
  // owlery.
  EXPECT_EQ(*instance_dir("shell-w2"), "/first/owlery/shell/nested/shell-w2");
  ScopedEnv b("KIV_HOME", "/second");
  EXPECT_EQ(home_dir(), "/second");
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the ending matters.
TEST(PerchDeathTest, UnresolvableDataDirectoryIsFatal) {
  // All five variables of the chain must be unset, since one left over from the real environment
  // would give a valid directory and no death.
  ScopedEnv k("KIV_HOME", std::nullopt), l("LOCALAPPDATA", std::nullopt),
      u("USERPROFILE", std::nullopt), x("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  // The call runs in a child process and the pattern is searched for in its error output, so the
  // text after "found" need not be given.
  EXPECT_DEATH(home_dir(),
               "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not "
               "found");
  EXPECT_DEATH(owlery_dir(), "must be set on Windows");
}

TEST(Perch, InstanceNames) {
  struct Case {
    std::string name;
    // Overrides the stem taken from the name. It is used only when the name has one of the two
    // suffixes, so "shell" with "main" stays "shell".
    std::optional<std::string> stem;
    InstanceNameKind kind;
    std::string dir;
  };
  using K = InstanceNameKind;
  // Only the last suffix counts and only one level is nested: shell-w12-w3 loses -w3 and lies in
  // shell-w12/nested, not below shell. A suffix with nothing in front of it, a -w without digits,
  // a capital W and digits outside ASCII leave the name plain.
  for (const Case& c : std::vector<Case>{
           {"shell", std::nullopt, K::Plain, "shell"},
           {"shell-psyche", std::nullopt, K::PsycheSuffix, "shell/nested/shell-psyche"},
           {"shell-w2", std::nullopt, K::WDigitsSuffix, "shell/nested/shell-w2"},
           {"shell-w12-w3", std::nullopt, K::WDigitsSuffix, "shell-w12/nested/shell-w12-w3"},
           {"a-psyche-w7", std::nullopt, K::WDigitsSuffix, "a-psyche/nested/a-psyche-w7"},
           {"a-w3-psyche", std::nullopt, K::PsycheSuffix, "a-w3/nested/a-w3-psyche"},
           {"shell-psyche", "main", K::PsycheSuffix, "main/nested/shell-psyche"},
           {"shell", "main", K::Plain, "shell"},
           {"-psyche", std::nullopt, K::Plain, "-psyche"},
           {"-w5", std::nullopt, K::Plain, "-w5"},
           {"shell-w", std::nullopt, K::Plain, "shell-w"},
           {"shell-w2x", std::nullopt, K::Plain, "shell-w2x"},
           {"shell-w1-w", std::nullopt, K::Plain, "shell-w1-w"},
           {"shell-W2", std::nullopt, K::Plain, "shell-W2"},
           {"shell-w\xD9\xA3", std::nullopt, K::Plain, "shell-w\xD9\xA3"},  // Arabic-Indic 3
           {"shell-w007", std::nullopt, K::WDigitsSuffix, "shell/nested/shell-w007"},
       }) {
    EXPECT_EQ(classify_instance_name(c.name), c.kind) << c.name;
    EXPECT_EQ(has_w_digits_suffix(c.name), c.kind == K::WDigitsSuffix) << c.name;
    auto dir = join_instance_dir("/base", c.name, c.stem);
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().message;
    // The name is kept whole as the last component; just the directory above nested uses the stem.
    EXPECT_EQ(*dir, std::filesystem::path("/base") / c.dir) << c.name;
  }
  // The caller passes the kind, and the result has a value only when the name really ends that
  // way.
  EXPECT_EQ(instance_stem("shell-psyche", K::PsycheSuffix), "shell");
  EXPECT_EQ(instance_stem("shell-w2", K::WDigitsSuffix), "shell");
  EXPECT_EQ(instance_stem("shell", K::Plain), std::nullopt);
  EXPECT_EQ(instance_stem("shell", K::WDigitsSuffix), std::nullopt);  // the form is checked again
  EXPECT_EQ(instance_stem("shell", K::PsycheSuffix), std::nullopt);
}

TEST(Perch, InstanceNamesThatWouldLeaveTheBaseAreRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> stem;
  };
  // Three parts can be at fault: the name, the stem cut from it, and the override. A backslash is
  // refused like a slash, although it is an ordinary character in POSIX file names.
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt},
           {".", std::nullopt},
           {"..", std::nullopt},
           {"../x", std::nullopt},
           {"/etc", std::nullopt},
           {"a/b", std::nullopt},
           {"a\\b", std::nullopt},
           {std::string("a\0b", 3), std::nullopt},
           {"..-w1", std::nullopt},       // stem ".."
           {".-psyche", std::nullopt},    // stem "."
           {"x/y-psyche", std::nullopt},  // the name itself
           {"shell-psyche", ""},          // override empty
           {"shell-psyche", ".."},        // override escapes
           {"shell-w2", "/abs"},          // override absolute
           {"shell-w2", "a\\b"},
       }) {
    // The error must come back as a result; a path that was joined and only then found to be
    // outside would already fail the next check.
    auto dir = join_instance_dir("/base", c.name, c.stem);
    ASSERT_FALSE(dir) << c.name << " -> " << dir->string();
    EXPECT_EQ(dir.error().kind, IoErrorKind::InvalidInput);
    EXPECT_TRUE(dir.error().message.starts_with("invalid instance name ")) << dir.error().message;
  }
  // An override is not joined for a plain name, so it is not looked at either.
  EXPECT_EQ(*join_instance_dir("/base", "shell", ".."), "/base/shell");
  // Dots inside a component are fine.
  EXPECT_EQ(*join_instance_dir("/base", "...", std::nullopt), "/base/...");
  // "..-w1" is a plain component by itself, but without -w1 the stem is "..", which would climb
  // out of the base. The message names the full instance name first and then the part that was
  // refused.
  EXPECT_EQ(join_instance_dir("/base", "..-w1", std::nullopt).error().message,
            R"(invalid instance name "..-w1": ".." is not a single plain path component)");
  // The name is quoted with its control characters escaped, C1 included.
  EXPECT_EQ(join_instance_dir("/base", "a\u0085/\x1b\u00e9", std::nullopt).error().message,
            "invalid instance name \"a\\u{85}/\\u{1b}\u00e9\": \"a\\u{85}/\\u{1b}\u00e9\" is not a "
            "single plain path component");
}

}  // namespace
}  // namespace kiv::store
