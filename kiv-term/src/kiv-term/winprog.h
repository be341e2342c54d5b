// Program resolution: which file to start for the program text of a spawn request, and which
// prefix arguments go before the caller's arguments.
//
// A bare name is looked up in the PATH directories with the PATHEXT extensions, a name with a
// directory part in that directory; batch scripts are started through "cmd.exe" and PowerShell
// scripts through "powershell.exe". Resolution never fails: what it cannot find is passed on
// unchanged and starting it is left to the pty layer.
//
// The rules are pure functions of the environment values and of a PathRules (path-list split,
// path join, file test), so the Windows spelling can be checked on any platform. The native
// rules come from platform/progpath.h: on POSIX a ':' list, '/' joins and a file test that also
// requires execute permission. PATHEXT keeps its rules everywhere; on POSIX its default list
// normally finds nothing and a bare name is then found as it is in PATH.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::term {

enum class ProgramMatchKind {
  Exe,         // start `path` itself
  Batch,       // a batch script: start it through "cmd.exe"
  PowerShell,  // a PowerShell script: start it through "powershell.exe"
  NotFound,    // nothing found: start the program text unchanged
};

struct ProgramMatch {
  ProgramMatchKind kind = ProgramMatchKind::NotFound;
  std::string path;  // empty for NotFound

  bool operator==(const ProgramMatch&) const = default;
};

// The program to start and the arguments that go before the caller's.
struct ResolvedProgram {
  std::string program;
  std::vector<std::string> prefix_args;

  bool operator==(const ResolvedProgram&) const = default;
};

// How a platform spells search paths.
struct PathRules {
  std::function<std::vector<std::string>(std::string_view)> split_list;
  std::function<std::string(std::string_view dir, std::string_view name)> join;
  std::function<bool(const std::string& path)> is_file;
};

// This platform's rules (platform/progpath.h).
PathRules native_path_rules();

// The Windows spelling: the list is cut at each ';' outside double quotes, the quotes removed,
// every segment kept (an empty one too); the join puts a backslash between directory and name
// unless the directory is empty, ends with a separator or is a bare drive ("C:").
std::vector<std::string> split_path_list_windows(std::string_view value);
std::string join_path_windows(std::string_view dir, std::string_view name);

// The text after the last separator ('\' or '/'); the whole text when there is none.
std::string_view program_file_name(std::string_view program);
// The text before the last separator; absent when there is none. A name whose only separator
// is its first character lies in the root: its directory is that separator, not the empty text
// (which would stand for the current directory).
std::optional<std::string_view> program_dir(std::string_view program);
// The text after the last '.' of the file name, ASCII-lowercased; absent when the file name has
// no '.' or only a leading one. May be empty ("archive.").
std::optional<std::string> program_extension(std::string_view program);
// "cmd" and "bat" give Batch, "ps1" PowerShell, anything else (empty too) Exe.
ProgramMatch classify_by_extension(std::string path, std::string_view extension);

// PATH split by the rules' list split; empty when PATH is unset.
std::vector<std::string> path_dirs(const std::optional<std::string_view>& path_value,
                                   const PathRules& rules);
// PATHEXT: ".COM;.EXE;.BAT;.CMD" when unset (or not valid UTF-8); else split at ';', pieces
// trimmed, empty pieces dropped, a '.' put in front of a piece that lacks it. Case, order and
// repeats are kept; a set but blank value gives an empty list.
std::vector<std::string> pathext_list(const std::optional<std::string_view>& pathext_value);
// The same from this process's environment, read afresh on each call.
std::vector<std::string> path_dirs();
std::vector<std::string> pathext_list();

// The search itself: see the header comment; directories before extensions, every extension
// before the bare name.
ProgramMatch search_program(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const PathRules& rules);
ProgramMatch search_program(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts);

// Maps a match to the program to start and its prefix arguments.
ResolvedProgram resolved_from_match(std::string_view program, const ProgramMatch& match);

// Resolution with given PATH and PATHEXT values (absent: unset) and rules.
ResolvedProgram resolve_program(std::string_view program,
                                const std::optional<std::string_view>& path_value,
                                const std::optional<std::string_view>& pathext_value,
                                const PathRules& rules);
// Resolution against this process's PATH and PATHEXT with the native rules.
ResolvedProgram resolve_program(std::string_view program);

}  // namespace kiv::term
