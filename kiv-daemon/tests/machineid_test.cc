#include "kiv-daemon/machineid.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../../base/tests/temp_dir.h"
#include "base/text.h"
#include "kiv-daemon/release.h"
#include "platform/file.h"
#include "platform/host.h"

namespace kiv::daemon {
namespace {

using namespace kiv::testing;

std::string trim_copy(std::string_view s) {
  return std::string(trim_white_space(s));
}

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineId, FingerprintTrimsAndKeepsCase) {
  std::string id = fingerprint_machine_id("4c4c4544-0042");
  EXPECT_TRUE(is_hex64(id));
  EXPECT_EQ(id, sha256_hex(std::string_view("kiv-machine-id:4c4c4544-0042")));
  EXPECT_EQ(fingerprint_machine_id("  4c4c4544-0042 \r\n"), id);
  EXPECT_NE(fingerprint_machine_id("4C4C4544-0042"), id);
}

TEST(MachineId, TheOsIdentifierWinsAndTheFileIsNotMade) {
  TempHome home;
  EXPECT_EQ(machine_id_with(" guid "), fingerprint_machine_id("guid"));
  EXPECT_FALSE(std::filesystem::exists(home.home()));
  // A blank identifier leads to the file.
  auto from_file = machine_id_with(" \t ");
  ASSERT_TRUE(from_file);
  EXPECT_TRUE(std::filesystem::exists(home.home() / "identity/machine-id"));
}

TEST(MachineId, TheFileIsMadeOncePrivateAndKept) {
  TempHome home;
  const auto path = home.home() / "identity/machine-id";
  auto first = machine_id_with(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_hex64(*first));
  std::string stored = read_text(path);
  EXPECT_TRUE(is_hex64(stored)) << stored;  // 64 hex characters, no newline
  EXPECT_EQ(*first, fingerprint_machine_id(stored));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
  EXPECT_EQ(machine_id_with(std::nullopt), first);
  EXPECT_EQ(file_machine_id(), stored);
}

TEST(MachineId, ANewFileMakesAnExistingLooseDirectoryPrivate) {
  TempHome home;
  std::filesystem::create_directories(home.home() / "identity");
  ::chmod((home.home() / "identity").c_str(), 0755);
  ASSERT_TRUE(file_machine_id());
  EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
  // Into a linked directory no id is written, so there is none.
  std::filesystem::remove_all(home.home() / "identity");
  std::filesystem::create_directory(home.home() / "elsewhere");
  std::filesystem::create_directory_symlink(home.home() / "elsewhere", home.home() / "identity");
  EXPECT_EQ(file_machine_id(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(home.home() / "elsewhere"));
}

TEST(MachineId, FileContentCases) {
  const std::string hex(64, 'a');
  struct Case {
    std::string content;
    bool replaced;
  };
  for (const Case& c : std::vector<Case>{
           {hex + "\r\n", false},
           {"abc", false},  // any non-blank text is used unchanged
           {"", true},
           {" \n\t", true},
           {"\xFF\xFE", true},  // not UTF-8
       }) {
    TempHome home;
    const auto path = home.home() / "identity/machine-id";
    write_text(path, c.content);
    auto raw = file_machine_id();
    ASSERT_TRUE(raw) << c.content;
    if (c.replaced) {
      EXPECT_TRUE(is_hex64(*raw)) << c.content;
      EXPECT_EQ(read_text(path), *raw);
    } else {
      EXPECT_EQ(*raw, trim_copy(c.content)) << c.content;
      EXPECT_EQ(read_text(path), c.content);
    }
  }
}

TEST(MachineId, AbsentWhenTheDataDirectoryCannotBeWritten) {
  TempDir dir;
  write_text(dir / "file", "");
  ScopedEnv env("KIV_HOME", (dir / "file" / "home").string());
  EXPECT_EQ(file_machine_id(), std::nullopt);
  EXPECT_EQ(machine_id_with(std::nullopt), std::nullopt);
  // A machine-id path that exists but cannot be read is not replaced.
  ScopedEnv env2("KIV_HOME", (dir / "home").string());
  std::filesystem::create_directories(dir / "home/identity/machine-id");
  EXPECT_EQ(file_machine_id(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home/identity/machine-id"));
}

TEST(MachineId, ThisMachine) {
  TempHome home;
  auto id = machine_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_hex64(*id));
  EXPECT_EQ(machine_id(), id);
  if (auto guid = platform::machine_guid()) {
    EXPECT_EQ(registry_machine_guid(), trim_copy(*guid));
    EXPECT_EQ(*id, fingerprint_machine_id(*guid));
  }
}

}  // namespace
}  // namespace kiv::daemon
