// Test support: reading and writing whole files, a fresh temporary directory, an environment
// variable set for one scope, and a temporary data directory (KIV_HOME) built from the two.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kiv::testing {

// The bytes of a file, or "<error text>" when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<cannot read " + p.string() + ">";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file's bytes, creating its directory when needed.
inline void write_text(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The permission bits of a file or directory (0777 at most).
inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() &
                               std::filesystem::perms::mask);
}

// A new empty directory under the system's temporary directory, removed with its content. Its
// path has no symbolic link in it, so that it compares equal to what the kernel reports (a
// process's working directory, a socket's file).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      path_ = tmpl;
      return;
    }
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) a variable; the old state comes back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// KIV_HOME pointing at <temp>/home, which does not exist yet.
class TempHome {
 public:
  TempHome() : env_("KIV_HOME", (dir_.path() / "home").string()) {}
  std::filesystem::path home() const { return dir_.path() / "home"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kiv::testing
