/*
 * Turns environment variables into the data directory, and instance names into directories beneath
 * it. The two resolvers take the lookup as a parameter, so their order of variables can be
 * exercised with any EnvLookup; home_dir and fallback_home_dir pass process_env and treat failure
 * as fatal. For an instance, join_instance_dir checks the name, classifies it, takes or derives
 * the stem and checks that too, and only then joins the parts.
 */
#include "kiv-store/perch.h"

#include <cstdlib>

#include "base/diag.h"
#include "base/json.h"
#include "base/text.h"

namespace kiv::store {

namespace {

constexpr std::string_view kNotPresent = "environment variable not found";
constexpr std::string_view kNotUnicode = "environment variable was not valid unicode";

// A variable's value when it is set and UTF-8; otherwise why not.
tl::expected<std::string, std::string_view> read_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v) return tl::unexpected(kNotPresent);
  if (!is_valid_utf8(*v)) return tl::unexpected(kNotUnicode);
  return std::move(*v);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

tl::expected<Path, std::string> resolve_home_dir(const EnvLookup& env) {
  if (auto home = read_var(env, "KIV_HOME"); home && !home->empty()) return Path(*home);
  return resolve_fallback_home_dir(env);
}

tl::expected<Path, std::string> resolve_fallback_home_dir(const EnvLookup& env) {
  if (auto local = read_var(env, "LOCALAPPDATA"); local && !local->empty())
    return Path(*local) / "kiv-core";
  // Kept outside the condition because its error supplies the reason in the failure message below.
  // An empty value is accepted here and gives the relative path AppData/Local/kiv-core.
  auto profile = read_var(env, "USERPROFILE");
  if (profile) return Path(*profile) / "AppData" / "Local" / "kiv-core";
#ifndef _WIN32
  // Neither Windows variable exists here as a rule: the XDG base directory rules stand in.
  if (auto xdg = read_var(env, "XDG_DATA_HOME"); xdg && Path(*xdg).is_absolute())
    return Path(*xdg) / "kiv-core";
  // Also reached when XDG_DATA_HOME holds a relative path, which the XDG rules say to ignore.
  if (auto home = read_var(env, "HOME"); home && !home->empty())
    return Path(*home) / ".local" / "share" / "kiv-core";
  return tl::unexpected(
      "LOCALAPPDATA or USERPROFILE must be set on Windows: " + std::string(profile.error()) +
      " (elsewhere set KIV_HOME, XDG_DATA_HOME or HOME)");
#else
  return tl::unexpected("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                        std::string(profile.error()));
#endif
}

Path home_dir() {
  auto dir = resolve_home_dir(process_env);
  if (!dir) fatal(dir.error());
  return std::move(*dir);
}

Path fallback_home_dir() {
  auto dir = resolve_fallback_home_dir(process_env);
  if (!dir) fatal(dir.error());
  return std::move(*dir);
}

Path identity_dir() {
  return home_dir() / "identity";
}
Path epoch_path() {
  return identity_dir() / "epoch";
}
Path roster_path() {
  return identity_dir() / "roster.json";
}
Path subnet_path() {
  return identity_dir() / "subnet.json";
}
Path owlery_dir() {
  return home_dir() / "owlery";
}

bool has_w_digits_suffix(std::string_view name) {
  // The last "-w" counts: "a-w1-w23" has the digits "23" and the stem "a-w1". A match at position
  // 0, as in "-w5", is turned down because the stem would be empty.
  size_t at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = name.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

InstanceNameKind classify_instance_name(std::string_view name) {
  constexpr std::string_view kPsyche = "-psyche";
  // The two suffix tests cannot both hold, as one needs a final digit and the other a final 'e'.
  // Only the outermost suffix decides: "x-psyche-w2" is WDigitsSuffix, "x-w2-psyche" is
  // PsycheSuffix.
  if (has_w_digits_suffix(name)) return InstanceNameKind::WDigitsSuffix;
  if (name.size() > kPsyche.size() && name.ends_with(kPsyche))
    return InstanceNameKind::PsycheSuffix;
  return InstanceNameKind::Plain;
}

std::optional<std::string> instance_stem(std::string_view name, InstanceNameKind kind) {
  switch (kind) {
    case InstanceNameKind::Plain:
      return std::nullopt;
    case InstanceNameKind::PsycheSuffix:
      // The kind comes from the caller and may not fit the name. Without this test the subtraction
      // below would wrap for a name under 7 characters, and the whole name would come back as its
      // stem.
      if (!name.ends_with("-psyche")) return std::nullopt;
      // 7 is the length of "-psyche": "owl-psyche" has 10 characters and keeps the first 3.
      return std::string(name.substr(0, name.size() - 7));
    case InstanceNameKind::WDigitsSuffix:
      if (!has_w_digits_suffix(name)) return std::nullopt;
      return std::string(name.substr(0, name.rfind("-w")));
  }
  return std::nullopt;
}

namespace {

// The length 3 is given explicitly so that the NUL belongs to the searched set; a view made from
// the bare literal would end before it. The backslash is refused on every platform, not just where
// it separates paths.
bool is_plain_component(std::string_view c) {
  return !c.empty() && c != "." && c != ".." &&
         c.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

tl::unexpected<IoError> refused(std::string_view name, std::string_view component) {
  return io_err(IoErrorKind::InvalidInput, "invalid instance name " + json::quote(name) + ": " +
                                               json::quote(component) +
                                               " is not a single plain path component");
}

}  // namespace

IoResult<Path> join_instance_dir(const Path& base, std::string_view name,
                                 std::optional<std::string_view> stem_override) {
  if (!is_plain_component(name)) return refused(name, name);
  InstanceNameKind kind = classify_instance_name(name);
  // A plain name has no stem, so a given stem_override is ignored here.
  if (kind == InstanceNameKind::Plain) return base / name;
  std::string stem = stem_override ? std::string(*stem_override)
                                   : instance_stem(name, kind).value_or(std::string());
  // A name that passed the first check can still yield a bad stem: "..-psyche" is one plain
  // component, but its stem is "..", which would lead out of `base`. The same test covers a
  // stem_override.
  if (!is_plain_component(stem)) return refused(name, stem);
  // With no override, "owl-w12" becomes base/owl/nested/owl-w12.
  return base / stem / "nested" / name;
}

IoResult<Path> instance_dir(std::string_view name, std::optional<std::string_view> stem_override) {
  return join_instance_dir(owlery_dir(), name, stem_override);
}

}  // namespace kiv::store
