/*
 * Checks how a machine id is derived: a raw identifier is trimmed, prefixed and hashed with
 * SHA-256 into 64 lowercase hex digits. The raw identifier is the one passed in if it is not
 * blank, and otherwise the content of identity/machine-id, which is created on first use and read
 * again later. Tests work in a temporary home and compare results with fixed digests or, for
 * random ids, with a digest computed here. They also cover the modes of the file and its
 * directory, replacement of unusable content, and the cases that give no id.
 */
#include "kiv-daemon/state/machineid.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/text.h"
#include "platform/file.h"
#include "platform/host.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using namespace kiv::testing;

std::string trim_copy(std::string_view s) {
  return std::string(trim_white_space(s));
}

// The fingerprint of a raw id whose value the test cannot fix in advance, worked out here with
// libsodium's SHA-256 and hex digits of its own.
std::string expected_fingerprint(std::string_view raw) {
  // The prefix is part of the hashed text, so the result differs from a plain SHA-256 of the same
  // identifier.
  const std::string input = "kiv-machine-id:" + trim_copy(raw);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string hex;
  for (unsigned char b : digest) {
    // High half first: the byte 0xbd gives 'b' from 0xbd >> 4 = 11 and 'd' from 0xbd & 15 = 13.
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

bool is_hex64(const std::string& s) {
  // 32 digest bytes make 64 digits. Uppercase digits or a trailing newline fail the check.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Expected values: SHA-256 of "kiv-machine-id:" and the raw id, from Python's hashlib.
constexpr std::string_view kFingerprintOf4c4c =
    "bdb2793dbf758d0f3a7674ec4cde258a1b62c3ce855e6977a43e0d1c4378ec31";
// The raw id here is the text "guid".
constexpr std::string_view kFingerprintOfGuid =
    "b05b7eb270c231a3e778d9cd367c488cf02fba11aded364edf2247fbbe41cab0";
constexpr std::string_view kFingerprintOfAbc =
    "6fbbe665c96a4bbf8c355f87cd523ec761fd48605d3524264c701fde5ccb2c94";
// The raw id is the letter "a" repeated 64 times.
constexpr std::string_view kFingerprintOf64a =
    "f43b4e622a9a7cc65755800054b50590634638055889cdcd453c23b39e1a1a54";

TEST(MachineId, FingerprintTrimsAndKeepsCase) {
  EXPECT_EQ(fingerprint_machine_id("4c4c4544-0042"), kFingerprintOf4c4c);
  EXPECT_EQ(fingerprint_machine_id("  4c4c4544-0042 \r\n"), kFingerprintOf4c4c);
  // The same id in capitals hashes to something else, so letter case is not normalised.
  EXPECT_EQ(fingerprint_machine_id("4C4C4544-0042"),
            "1e55df3f7ca8929244bd27f9b3f93819e667bee13080d3bf10672a6418193c44");
}

TEST(MachineId, TheOsIdentifierWinsAndTheFileIsNotMade) {
  TempHome home;
  EXPECT_EQ(machine_id_with(" guid "), kFingerprintOfGuid);
  // The home directory itself must not appear: with a usable identifier nothing is written.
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
  // The file holds the raw id, and the fingerprint is worked out from it on each call. Storing the
  // fingerprint instead would hash it again on the next read.
  EXPECT_EQ(*first, expected_fingerprint(stored));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
  EXPECT_EQ(machine_id_with(std::nullopt), first);
  EXPECT_EQ(file_machine_id(), stored);
}

TEST(MachineId, ANewFileMakesAnExistingLooseDirectoryPrivate) {
  TempHome home;
  std::filesystem::create_directories(home.home() / "identity");
  ::chmod((home.home() / "identity").c_str(), 0755);
  // The directory already exists with mode 0755, so its mode must be tightened to 0700 and not
  // merely chosen at creation.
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
  // Content is kept if it is valid UTF-8 and not blank after trimming, whatever its form. The
  // bytes 0xFF and 0xFE cannot occur in UTF-8, so that file is replaced.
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
      // The new id must be the one stored, or the next call would return a different machine id.
      EXPECT_EQ(read_text(path), *raw);
    } else {
      EXPECT_EQ(*raw, trim_copy(c.content)) << c.content;
      // A kept file is not rewritten: the returned id is trimmed, but the "\r\n" stays on disk.
      EXPECT_EQ(read_text(path), c.content);
    }
  }
  // The machine id of a kept file is the fingerprint of its trimmed text.
  for (const auto& [content, id] : std::vector<std::pair<std::string, std::string_view>>{
           {hex + "\r\n", kFingerprintOf64a}, {"abc", kFingerprintOfAbc}}) {
    TempHome home;
    write_text(home.home() / "identity/machine-id", content);
    EXPECT_EQ(machine_id_with(std::nullopt), id) << content;
    // An empty identifier leads to the file just as a missing one does.
    EXPECT_EQ(machine_id_with(""), id) << content;
  }
}

TEST(MachineId, AbsentWhenTheDataDirectoryCannotBeWritten) {
  TempDir dir;
  write_text(dir / "file", "");
  // The home would lie beneath a regular file, so its directory cannot be created and there is no
  // place to keep an id.
  ScopedEnv env("KIV_HOME", (dir / "file" / "home").string());
  EXPECT_EQ(file_machine_id(), std::nullopt);
  EXPECT_EQ(machine_id_with(std::nullopt), std::nullopt);
  // A machine-id path that exists but cannot be read is not replaced.
  ScopedEnv env2("KIV_HOME", (dir / "home").string());
  // A directory stands where the file belongs: the path exists, but reading it as a file fails.
  // That gives no id, unlike blank content, which is replaced.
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
  // Compared just where the platform supplies an identifier; elsewhere the id comes from the file
  // in the temporary home, and the checks above suffice.
  if (auto guid = platform::machine_guid()) {
    EXPECT_EQ(registry_machine_guid(), trim_copy(*guid));
    EXPECT_EQ(*id, expected_fingerprint(*guid));
  }
}

}  // namespace
}  // namespace kiv::daemon
