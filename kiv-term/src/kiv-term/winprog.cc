/*
 * Turns a program text into the file to start plus prefix arguments. resolve_program() splits PATH
 * and PATHEXT into lists, search_program() probes directory and extension pairs through the
 * PathRules callbacks, and resolved_from_match() maps the result to a command. A text that already
 * has an extension is classified without a file test. Nothing is kept between calls.
 */
#include "kiv-term/winprog.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/progpath.h"

namespace kiv::term {

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

size_t last_separator(std::string_view program) {
  return program.find_last_of("\\/");
}

std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The view points into the environment's own storage, so it must be used before the variable is
  // changed.
  return std::string_view(v);
}

}  // namespace

PathRules native_path_rules() {
  return PathRules{platform::split_search_path, platform::join_search_path,
                   platform::is_program_file};
}

std::vector<std::string> split_path_list_windows(std::string_view value) {
  // Starts with one segment, so an empty value yields one empty string, not an empty list; "a;;b"
  // yields a, an empty string and b.
  std::vector<std::string> out(1);
  bool in_quotes = false;
  for (char c : value) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ';' && !in_quotes) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

std::string join_path_windows(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "C:" joined with "x.exe" becomes "C:x.exe", which Windows takes relative to the current
  // directory of that drive; a backslash would point at its root.
  bool bare_drive = dir.size() == 2 && dir[1] == ':';
  if (!dir.empty() && !is_separator(dir.back()) && !bare_drive) out.push_back('\\');
  out.append(name);
  return out;
}

std::string_view program_file_name(std::string_view program) {
  size_t sep = last_separator(program);
  return sep == std::string_view::npos ? program : program.substr(sep + 1);
}

std::optional<std::string_view> program_dir(std::string_view program) {
  size_t sep = last_separator(program);
  if (sep == std::string_view::npos) return std::nullopt;
  if (sep == 0) return program.substr(0, 1);
  return program.substr(0, sep);
}

std::optional<std::string> program_extension(std::string_view program) {
  std::string_view name = program_file_name(program);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ProgramMatch classify_by_extension(std::string path, std::string_view extension) {
  if (extension == "cmd" || extension == "bat") return {ProgramMatchKind::Batch, std::move(path)};
  if (extension == "ps1") return {ProgramMatchKind::PowerShell, std::move(path)};
  return {ProgramMatchKind::Exe, std::move(path)};
}

std::vector<std::string> path_dirs(const std::optional<std::string_view>& path_value,
                                   const PathRules& rules) {
  if (!path_value) return {};
  return rules.split_list(*path_value);
}

std::vector<std::string> pathext_list(const std::optional<std::string_view>& pathext_value) {
  std::string_view value = ".COM;.EXE;.BAT;.CMD";
  if (pathext_value && is_valid_utf8(*pathext_value)) value = *pathext_value;
  std::vector<std::string> out;
  for (;;) {
    size_t semi = value.find(';');
    // When no ';' is left, semi is npos and substr takes the rest, so the last piece is handled
    // before the return. For " .EXE;;cmd" the list becomes .EXE and .cmd.
    std::string_view piece = trim_white_space(value.substr(0, semi));
    if (!piece.empty())
      out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
    if (semi == std::string_view::npos) return out;
    value.remove_prefix(semi + 1);
  }
}

std::vector<std::string> path_dirs() {
  return path_dirs(env_value("PATH"), native_path_rules());
}

std::vector<std::string> pathext_list() {
  return pathext_list(env_value("PATHEXT"));
}

ProgramMatch search_program(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts, const PathRules& rules) {
  // The extension settles the kind here, with dirs and exts unused: "python3.11" has the extension
  // "11" and comes back as Exe with its text unchanged, even if no such file exists.
  if (auto ext = program_extension(program)) {
    return classify_by_extension(std::string(program), *ext);
  }
  std::string_view name = program_file_name(program);
  std::optional<std::string_view> own_dir = program_dir(program);
  std::vector<std::string> own_dirs;
  if (own_dir) own_dirs.emplace_back(*own_dir);
  const std::vector<std::string>& search = own_dir ? own_dirs : dirs;

  for (const auto& dir : search) {
    for (const auto& ext : exts) {
      std::string candidate = rules.join(dir, std::string(name) + ext);
      if (rules.is_file(candidate)) {
        // PATHEXT entries keep their case, so the extension is read back from the candidate in
        // lower case: a hit on "build.CMD" gives "cmd" and is classified as Batch.
        std::string found_ext = program_extension(candidate).value_or("");
        return classify_by_extension(std::move(candidate), found_ext);
      }
    }
  }
  // A text with a directory part does not fall back to PATH: "bin/tool" is tested as written and
  // is otherwise NotFound.
  if (own_dir) {
    std::string path(program);
    if (rules.is_file(path)) return {ProgramMatchKind::Exe, std::move(path)};
    return {};
  }
  // This is a second pass over the directories, so a file with an extension in the last directory
  // wins over a bare name in the first.
  for (const auto& dir : dirs) {
    std::string candidate = rules.join(dir, name);
    if (rules.is_file(candidate)) return {ProgramMatchKind::Exe, std::move(candidate)};
  }
  return {};
}

ProgramMatch search_program(std::string_view program, const std::vector<std::string>& dirs,
                            const std::vector<std::string>& exts) {
  return search_program(program, dirs, exts, native_path_rules());
}

ResolvedProgram resolved_from_match(std::string_view program, const ProgramMatch& match) {
  switch (match.kind) {
    case ProgramMatchKind::Exe:
      return {match.path, {}};
    case ProgramMatchKind::Batch:
      // /d keeps cmd.exe from running its AutoRun commands first, and /c makes it exit once the
      // script ends.
      return {"cmd.exe", {"/d", "/c", match.path}};
    case ProgramMatchKind::PowerShell:
      return {"powershell.exe", {"-NoProfile", "-File", match.path}};
    case ProgramMatchKind::NotFound:
      break;
  }
  return {std::string(program), {}};
}

ResolvedProgram resolve_program(std::string_view program,
                                const std::optional<std::string_view>& path_value,
                                const std::optional<std::string_view>& pathext_value,
                                const PathRules& rules) {
  ProgramMatch match =
      search_program(program, path_dirs(path_value, rules), pathext_list(pathext_value), rules);
  return resolved_from_match(program, match);
}

ResolvedProgram resolve_program(std::string_view program) {
  return resolve_program(program, env_value("PATH"), env_value("PATHEXT"), native_path_rules());
}

}  // namespace kiv::term
