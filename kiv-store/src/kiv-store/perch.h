// The data directory and the fixed layout beneath it, and where each hosted instance's directory
// lies under `owlery`. Everything here only computes paths, from the environment of the moment:
// nothing is cached, created, read or written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/io_error.h"

namespace kiv::store {

using Path = std::filesystem::path;

// Looks an environment variable up: its bytes, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The data directory:
//   KIV_HOME when set, UTF-8 and not empty, unchanged;
//   else LOCALAPPDATA/kiv-core when LOCALAPPDATA is set, UTF-8 and not empty;
//   else USERPROFILE/AppData/Local/kiv-core when USERPROFILE is set and UTF-8 (even empty);
//   else, on systems other than Windows, XDG_DATA_HOME/kiv-core when that is an absolute path,
//   then HOME/.local/share/kiv-core when HOME is set, UTF-8 and not empty.
// Otherwise resolving fails with "LOCALAPPDATA or USERPROFILE must be set on Windows: <reason>".
tl::expected<Path, std::string> resolve_home_dir(const EnvLookup& env);
tl::expected<Path, std::string> resolve_fallback_home_dir(const EnvLookup& env);

// The same from the process environment; a failure to resolve is fatal.
Path home_dir();
// The data directory as resolved without KIV_HOME.
Path fallback_home_dir();

Path identity_dir();  // <data>/identity
Path epoch_path();    // <data>/identity/epoch
Path roster_path();   // <data>/identity/roster.json
Path subnet_path();   // <data>/identity/subnet.json
Path owlery_dir();    // <data>/owlery

enum class InstanceNameKind {
  Plain,          // its own directory directly under owlery
  PsycheSuffix,   // "<stem>-psyche", longer than the suffix
  WDigitsSuffix,  // "<stem>-w<digits>": the last "-w", not at the start, then only ASCII digits
};

InstanceNameKind classify_instance_name(std::string_view name);
// The stem of a derived name; none for Plain (or when the kind does not fit the name).
std::optional<std::string> instance_stem(std::string_view name, InstanceNameKind kind);
bool has_w_digits_suffix(std::string_view name);

// The instance directory of `name` under `base`: base/name for a plain name, else
// base/<stem>/nested/name, the stem being `stem_override` when given. A name whose joined
// components (the name and, for a derived name, its stem) are not each one plain path component
// (empty, ".", "..", or holding '/', '\' or NUL) is refused with an InvalidInput error, so that
// no name reaches outside `base`.
IoResult<Path> join_instance_dir(const Path& base, std::string_view name,
                                 std::optional<std::string_view> stem_override = std::nullopt);
// join_instance_dir under owlery_dir.
IoResult<Path> instance_dir(std::string_view name,
                            std::optional<std::string_view> stem_override = std::nullopt);

}  // namespace kiv::store
