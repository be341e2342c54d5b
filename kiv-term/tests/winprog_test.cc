/*
 * Exercises the step that turns a program name, a PATH text and a PATHEXT text into the program to
 * start and the arguments that go before its own. The search reaches the outside world through a
 * PathRules value: how to split the list, how to join a directory and a name, and whether a file
 * exists. The Windows cases supply an in-memory file set, so they need no Windows disk. The POSIX
 * cases use the native rules over a temporary directory tree. Smaller tests pin down the list and
 * name helpers on their own.
 */
#include "kiv-term/winprog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/progpath.h"
#include "term_test_util.h"

namespace kiv::term {
namespace {

// The unsigned char parameter matters: tolower has undefined behaviour for negative values, which
// a plain char above 0x7F can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The Windows rules over a set of files; names compare case-blind, as on NTFS.
PathRules windows_rules(const std::vector<std::string>& files) {
  std::set<std::string> present;
  for (const auto& f : files)
    present.insert(lower(f));
  // The set is captured by value because the returned rules outlive this function's locals.
  return PathRules{split_path_list_windows, join_path_windows,
                   [present](const std::string& p) { return present.count(lower(p)) > 0; }};
}

TEST(Winprog, WorkedTableWithWindowsRules) {
  struct Case {
    std::string program;
    // Unset and empty differ: without a PATH nothing is searched and "findstr" comes back as
    // given, while "" splits into one empty entry, the current directory, where "tool" is found.
    std::optional<std::string> path;
    // Unset selects the default extensions; an empty text leaves none, so "findstr" is not found
    // although findstr.exe exists.
    std::optional<std::string> pathext;
    std::vector<std::string> files;
    // The ending is spelled as in PATHEXT, not as on disk: findstr.exe found through the default
    // ".EXE" is expected as findstr.EXE, and through " .exe " as findstr.exe.
    std::string start;
    // Batch files and .ps1 scripts are started through an interpreter, so the script itself
    // becomes the last argument here. This holds even if no such file is found, as with Setup.BAT.
    std::vector<std::string> prefix;
  };
  const std::string ab = "C:\\A;C:\\B";
  // Directory order outranks extension order: .EXE comes before .CMD in the list, yet
  // C:\A\build.CMD wins because every extension is tried in C:\A before C:\B is looked at.
  const std::vector<std::string> build_files = {"C:\\A\\build.cmd", "C:\\B\\build.exe"};
  const Case cases[] = {
      {"findstr", ab, {}, {"C:\\B\\findstr.exe"}, "C:\\B\\findstr.EXE", {}},
      {"build", ab, {}, build_files, "cmd.exe", {"/d", "/c", "C:\\A\\build.CMD"}},
      {"build", ab, ".EXE;.CMD", build_files, "cmd.exe", {"/d", "/c", "C:\\A\\build.CMD"}},
      {"make", ab, {}, {"C:\\B\\make"}, "C:\\B\\make", {}},
      {"nosuch", ab, {}, {}, "nosuch", {}},
      {"run.ps1", ab, {}, {}, "powershell.exe", {"-NoProfile", "-File", "run.ps1"}},
      {"Setup.BAT", ab, {}, {}, "cmd.exe", {"/d", "/c", "Setup.BAT"}},
      {"notes.txt", ab, {}, {}, "notes.txt", {}},
      {"archive.", ab, {}, {}, "archive.", {}},
      {"tools\\fmt", ab, {}, {"tools\\fmt.exe"}, "tools\\fmt.EXE", {}},
      {"tools/fmt", ab, {}, {"tools\\fmt.exe"}, "tools\\fmt.EXE", {}},
      {"tools\\fmt", ab, {}, {"tools\\fmt"}, "tools\\fmt", {}},
      {"tools\\fmt", ab, {}, {}, "tools\\fmt", {}},
      {".profile", ab, {}, {"C:\\A\\.profile.BAT"}, "cmd.exe", {"/d", "/c", "C:\\A\\.profile.BAT"}},
      {"findstr", ab, " .exe ;  ; COM ", {"C:\\B\\findstr.exe"}, "C:\\B\\findstr.exe", {}},
      {"findstr", ab, "", {"C:\\B\\findstr.exe"}, "findstr", {}},
      // Further edges.
      {"x.cmd", ab, {}, {}, "cmd.exe", {"/d", "/c", "x.cmd"}},
      {"RUN.PS1", ab, {}, {}, "powershell.exe", {"-NoProfile", "-File", "RUN.PS1"}},
      {"pack.tar.bat", ab, {}, {}, "cmd.exe", {"/d", "/c", "pack.tar.bat"}},
      {"tool", "", {}, {"tool.exe"}, "tool.EXE", {}},  // set but empty PATH: current directory
      {"findstr", {}, {}, {"C:\\B\\findstr.exe"}, "findstr", {}},  // PATH unset
      {"app", "\"C:\\My;Dir\";C:\\B", {}, {"C:\\My;Dir\\app.exe"}, "C:\\My;Dir\\app.EXE", {}},
      {"go", ab, ".X.BAT", {"C:\\A\\go.X.BAT"}, "cmd.exe", {"/d", "/c", "C:\\A\\go.X.BAT"}},
      {"x", ab, ".exe;.EXE", {"C:\\B\\x.exe"}, "C:\\B\\x.exe", {}},
      // A name in the root keeps its root.
      {"\\fmt", ab, {}, {"\\fmt.exe"}, "\\fmt.EXE", {}},
  };
  for (const auto& c : cases) {
    auto got = resolve_program(c.program, c.path, c.pathext, windows_rules(c.files));
    EXPECT_EQ(got, (ResolvedProgram{c.start, c.prefix}))
        << c.program << " -> " << got.program << " (PATH " << c.path.value_or("<unset>")
        << ", PATHEXT " << c.pathext.value_or("<unset>") << ")";
  }
}

TEST(Winprog, PathextList) {
  using L = std::vector<std::string>;
  EXPECT_EQ(pathext_list(std::nullopt), (L{".COM", ".EXE", ".BAT", ".CMD"}));
  EXPECT_EQ(pathext_list(""), L{});
  EXPECT_EQ(pathext_list(" \t; "), L{});
  // A missing leading dot is added (COM becomes .COM), blank entries vanish, and trimming goes
  // beyond ASCII blanks: the three bytes after COM are gone from the result.
  EXPECT_EQ(pathext_list(" .exe ; ; COM \xE3\x80\x80"), (L{".exe", ".COM"}));
  // Order, case and duplicates are kept.
  EXPECT_EQ(pathext_list(".A;.a;.A"), (L{".A", ".a", ".A"}));
  EXPECT_EQ(pathext_list("\xFF.EXE"), (L{".COM", ".EXE", ".BAT", ".CMD"}));  // not UTF-8
}

TEST(Winprog, WindowsPathListSplit) {
  using L = std::vector<std::string>;
  EXPECT_EQ(split_path_list_windows(""), L{""});
  // Empty entries survive, including the one after a trailing semicolon.
  EXPECT_EQ(split_path_list_windows("a;;b;"), (L{"a", "", "b", ""}));
  // Quotes shield a semicolon and are then removed, even when they open in the middle of an entry.
  EXPECT_EQ(split_path_list_windows("\"a;b\";c\"d\""), (L{"a;b", "cd"}));
}

TEST(Winprog, NamePartsAndClassification) {
  EXPECT_EQ(program_file_name("a\\b/c.d"), "c.d");
  EXPECT_EQ(program_dir("a\\b/c.d"), "a\\b");
  EXPECT_EQ(program_dir("c"), std::nullopt);
  EXPECT_EQ(program_dir("/c"), "/");
  // Only the last path component counts, so a dot in a directory name gives no extension.
  EXPECT_EQ(program_extension("dir.x\\name"), std::nullopt);
  EXPECT_EQ(program_extension("A.Tar.GZ"), "gz");
  EXPECT_EQ(program_extension(".profile"), std::nullopt);
  // A trailing dot yields an empty extension, distinct from having none.
  EXPECT_EQ(program_extension("archive."), "");
  // Callers must pass the extension in lower case, the form program_extension returns.
  EXPECT_EQ(classify_by_extension("x", "CMD").kind, ProgramMatchKind::Exe);  // exact compare
  EXPECT_EQ(classify_by_extension("x", "").kind, ProgramMatchKind::Exe);
}

// Builds a real tree in which d1 is searched before d2. Names present in both directories differ
// in mode or type, which shows why a candidate is passed over. Googletest creates a new fixture
// for each test, so no test sees another's files.
class PosixLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "d1" / "sub");
    std::filesystem::create_directories(dir.path() / "d2");
    file("d1/run", 0755);
    file("d2/run", 0755);
    file("d1/noexec", 0644);
    file("d2/noexec", 0755);
    file("d2/sub", 0755);
    file("d1/tool.CMD", 0755);
    file("d1/only-plain", 0644);
  }
  void file(const std::string& rel, mode_t mode) {
    std::string p = (dir.path() / rel).string();
    // The temporary stream closes at the end of this statement; the mode is then set explicitly
    // because the umask limits what file creation grants.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  std::string at(const std::string& rel) { return (dir.path() / rel).string(); }
  ResolvedProgram resolve(const std::string& program) {
    std::string path = at("d1") + ":" + at("d2");
    // PATHEXT is left unset, so the default extensions apply under the native rules too.
    return resolve_program(program, path, std::nullopt, native_path_rules());
  }

  testing::TempDir dir;
};

TEST_F(PosixLayer, SearchesColonListForExecutableFiles) {
  EXPECT_EQ(resolve("run"), (ResolvedProgram{at("d1/run"), {}}));
  EXPECT_EQ(resolve("noexec"), (ResolvedProgram{at("d2/noexec"), {}}));  // needs x permission
  EXPECT_EQ(resolve("sub"), (ResolvedProgram{at("d2/sub"), {}}));        // not a directory
  EXPECT_EQ(resolve("only-plain"), (ResolvedProgram{"only-plain", {}}));
  EXPECT_EQ(resolve(at("d1/run")), (ResolvedProgram{at("d1/run"), {}}));
  // PATHEXT keeps its rules: its default list finds the batch script first.
  EXPECT_EQ(resolve("tool"), (ResolvedProgram{"cmd.exe", {"/d", "/c", at("d1/tool.CMD")}}));
}

TEST(Winprog, PosixJoinKeepsRootAndCurrentDirectoryExplicit) {
  EXPECT_EQ(platform::join_search_path("/usr/bin", "sh"), "/usr/bin/sh");
  EXPECT_EQ(platform::join_search_path("/usr/bin/", "sh"), "/usr/bin/sh");
  // The explicit "./" keeps a slash in the result, so an exec call that searches PATH for bare
  // names takes it as a path.
  EXPECT_EQ(platform::join_search_path("", "sh"), "./sh");
  EXPECT_EQ(platform::split_search_path(""), std::vector<std::string>{""});
  EXPECT_EQ(platform::split_search_path("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  PathRules rules = native_path_rules();
  // Replacing the file check makes the outcome independent of what the host has on disk.
  rules.is_file = [](const std::string& p) { return p == "/x"; };
  EXPECT_EQ(resolve_program("/x", "/bin", "", rules), (ResolvedProgram{"/x", {}}));
}

}  // namespace
}  // namespace kiv::term
