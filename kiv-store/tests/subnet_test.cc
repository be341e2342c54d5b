/*
 * Checks the subnet store: what its JSON reader accepts, the exact text its writer produces, and
 * how subnets are created and found by name. Malformed content loads as an empty store, while a
 * file that exists but cannot be read also sets `unreadable`, and a store so marked is refused by
 * the save. The saving tests cover modes, linked directories and failures, after which the old
 * file must still be whole. Most tests use paths of their own; those with a TempHome go through
 * the default location.
 */
#include "kiv-store/subnet.h"
#include "kiv-store/perch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using namespace kiv::testing;

// A valid record with only the required fields. The cases that wrap it are therefore wrong in the
// wrapper alone, not in the record.
const std::string kRecord = R"({"name":"home","seed_hex":"00ff","epoch":3,"created":"17"})";

TEST(Subnet, InvalidFilesLoadAsAnEmptyStore) {
  // Any fault empties the whole store. Among the cases are a byte order mark, an epoch written as
  // 3.0, an epoch of 2^64, which is one more than 64 bits hold, repeated known keys, a number
  // where `created` needs a string, and text after the closing brace. The last three are well
  // formed or nearly so and simply hold no subnets.
  for (const std::string& text : std::vector<std::string>{
           "",
           "null",
           "[",
           "\xEF\xBB\xBF{\"subnets\":[" + kRecord + "]}",
           R"({"subnets":[{"name":"home","seed_hex":"00ff","epoch":3}]})",  // no created
           R"({"subnets":[{"name":"home","seed_hex":"00ff","epoch":-3,"created":"1"}]})",
           R"({"subnets":[{"name":"home","seed_hex":"00ff","epoch":3.0,"created":"1"}]})",
           R"({"subnets":[{"name":"home","seed_hex":"00ff","epoch":18446744073709551616,)"
           R"("created":"1"}]})",
           R"({"subnets":[{"name":"h","name":"h","seed_hex":"0","epoch":3,"created":"1"}]})",
           R"({"subnets":[],"subnets":[]})",
           R"({"subnets":[{"name":"h","seed_hex":"0","epoch":3,"created":1}]})",
           R"({"subnets":[{"name":"h","seed_hex":"0","epoch":3,"created":"1",)"
           R"("hide_new_endpoints":null}]})",
           R"({"subnets":[["h","0",3,null,null]]})",  // the array form lacks created
           "{\"subnets\":[" + kRecord + "]} x",
           "{\"subnets\":[" + kRecord + "]}\xFF",
           "{}",
           R"({"subnets":[]})",
           "[]",
       }) {
    TempDir dir;
    write_text(dir / "subnet.json", text);
    SubnetStore s = load_subnets_from(dir / "subnet.json");
    EXPECT_TRUE(s.subnets.empty()) << text;
    // Bad content was still read, so the flag stays off and a later save may replace the file.
    EXPECT_FALSE(s.unreadable) << text;
  }
  TempDir dir;
  EXPECT_TRUE(load_subnets_from(dir / "none.json").subnets.empty());
}

TEST(Subnet, LenientReadingStrictPrettyWriting) {
  TempDir dir;
  // Accepted here: fields in any order, null for an optional field, unknown keys even when
  // repeated, white space at the end, and the largest 64-bit epoch. The third record is in array
  // form, whose order is name, seed, epoch, previous seed, user, created.
  write_text(
      dir / "subnet.json",
      R"({"other":1,"subnets":[{"created":"5","user":null,"epoch":0,"name":"a","seed_hex":"x",)"
      R"("junk":[1,2],"junk":{}},{"name":"b","seed_hex":"y","epoch":18446744073709551615,)"
      R"("prev_seed_hex":"p","user":"u","created":"6","hide_new_endpoints":true},)"
      R"(["c","z",1,null,"v","7"]]}  )"
      "\n");
  SubnetStore s = load_subnets_from(dir / "subnet.json");
  ASSERT_EQ(s.subnets.size(), 3u);
  ASSERT_TRUE(save_subnets_to(s, dir / "subnet.json"));
  // The order is fixed whatever the input had. Absent optional fields are left out, but
  // hide_new_endpoints is written even when false, and the array form comes out as an object.
  EXPECT_EQ(read_text(dir / "subnet.json"),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"seed_hex\": \"x\",\n"
            "      \"epoch\": 0,\n"
            "      \"created\": \"5\",\n"
            "      \"hide_new_endpoints\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"seed_hex\": \"y\",\n"
            "      \"epoch\": 18446744073709551615,\n"
            "      \"prev_seed_hex\": \"p\",\n"
            "      \"user\": \"u\",\n"
            "      \"created\": \"6\",\n"
            "      \"hide_new_endpoints\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"c\",\n"
            "      \"seed_hex\": \"z\",\n"
            "      \"epoch\": 1,\n"
            "      \"user\": \"v\",\n"
            "      \"created\": \"7\",\n"
            "      \"hide_new_endpoints\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // The epoch 18446744073709551615 must come back exactly; passed through a double it would be
  // rounded up to 2^64.
  EXPECT_EQ(load_subnets_from(dir / "subnet.json").subnets, s.subnets);

  ASSERT_TRUE(save_subnets_to(SubnetStore{}, dir / "empty.json"));
  EXPECT_EQ(read_text(dir / "empty.json"), "{\n  \"subnets\": []\n}");
  // Strings are escaped as JSON; other characters stay UTF-8.
  SubnetStore odd;
  odd.subnets.push_back(SubnetRecord{"q\"\\\n\x01\xC3\xA9", "s", 1, {}, {}, "0", false});
  EXPECT_EQ(*encode_subnets(odd),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\",\n"
            "      \"seed_hex\": \"s\",\n      \"epoch\": 1,\n      \"created\": \"0\",\n"
            "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
}

TEST(Subnet, CreateAndFind) {
  SubnetStore s;
  std::array<uint8_t, kSeedBytes> seed{};
  // Gives each byte its own value without wrapping: the last is 19 * 13 = 247, or f7. Byte 0 gives
  // 00 and byte 1 gives 0d, so a lost leading zero or a wrong order would show in the hex text.
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<uint8_t>(i * 13);
  auto made = create_subnet(s, "Home", seed, 9);
  ASSERT_TRUE(made);
  SubnetRecord& r = made->get();
  EXPECT_EQ(r.name, "Home");
  EXPECT_EQ(r.seed_hex, "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7");
  EXPECT_EQ(r.seed_hex.size(), 40u);
  EXPECT_EQ(r.epoch, 9u);
  EXPECT_FALSE(r.prev_seed_hex);
  EXPECT_FALSE(r.user);
  EXPECT_FALSE(r.hide_new_endpoints);
  EXPECT_FALSE(r.created.empty());
  EXPECT_EQ(r.created.find_first_not_of("0123456789"), std::string::npos);

  std::array<uint8_t, kSeedBytes> other{};
  // Seed and epoch differ from the stored ones, so an overwrite would be visible; the epoch must
  // still be 9 afterwards.
  auto again = create_subnet(s, "Home", other, 10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SubnetError::Kind::AlreadyExists);
  EXPECT_EQ(again.error().to_string(), "subnet already exists: Home");
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].epoch, 9u);
  ASSERT_TRUE(create_subnet(s, "home", other, 10));  // case matters
  EXPECT_EQ(s.subnets[1].seed_hex, std::string(40, '0'));
  // The result points at the record inside the store, not at a copy, and is null when no name
  // matches.
  EXPECT_EQ(find_subnet(s, "home"), &s.subnets[1]);
  EXPECT_EQ(find_subnet(s, "nope"), nullptr);

  EXPECT_EQ(SubnetError(SubnetError::Kind::NotFound, "x").to_string(), "subnet not found: x");
  EXPECT_EQ(SubnetError(SubnetError::Kind::Io, "disk").to_string(), "subnet store io: disk");
}

TEST(Subnet, CreatedTime) {
  using namespace std::chrono;
  EXPECT_EQ(subnet_created_at(system_clock::time_point{}), "0");
  // A clock set before 1970 gives "0" and not a negative number.
  EXPECT_EQ(subnet_created_at(system_clock::time_point{} - seconds(5)), "0");
  // Part of a second is cut off, not rounded: 1.9 seconds gives "1".
  EXPECT_EQ(subnet_created_at(system_clock::time_point{} + milliseconds(1900)), "1");
  EXPECT_EQ(subnet_created_at(system_clock::time_point{} + seconds(1700000000)), "1700000000");
}

TEST(Subnet, SavingCreatesPrivateDirectoriesAndAPrivateFile) {
  TempHome home;
  SubnetStore s;
  ASSERT_TRUE(create_subnet(s, "n", {}, 1));
  ASSERT_TRUE(save_subnets(*lock_stores(), s));
  // Neither directory existed, so both were made by the save and both are private.
  EXPECT_EQ(mode_of(home.home()), 0700u);
  EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
  EXPECT_EQ(mode_of(home.home() / "identity/subnet.json"), 0600u);
  EXPECT_EQ(load_subnets().subnets, s.subnets);
}

TEST(Subnet, SavingMakesAnExistingLooseIdentityDirectoryPrivate) {
  TempHome home;
  std::filesystem::create_directories(home.home() / "identity");
  ::chmod(home.home().c_str(), 0755);
  ::chmod((home.home() / "identity").c_str(), 0755);
  ASSERT_TRUE(save_subnets(*lock_stores(), SubnetStore{}));
  EXPECT_EQ(mode_of(home.home() / "identity"), 0700u);
  // Only the identity directory is tightened. The one above it already existed and keeps the mode
  // it had.
  EXPECT_EQ(mode_of(home.home()), 0755u);
  // A linked identity directory is refused with the store's error.
  std::filesystem::remove_all(home.home() / "identity");
  std::filesystem::create_directory(home.home() / "elsewhere");
  std::filesystem::create_directory_symlink(home.home() / "elsewhere", home.home() / "identity");
  // Called with a path because save_subnets needs a held lock, and taking the lock would already
  // fail on the linked directory.
  auto r = save_subnets_to(SubnetStore{}, subnet_path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("subnet store io: ")) << r.error().to_string();
  EXPECT_TRUE(std::filesystem::is_empty(home.home() / "elsewhere"));
}

TEST(Subnet, AFailedSaveLeavesTheOldFile) {
  TempDir dir;
  write_text(dir / "subnet.json", "{\"subnets\":[" + kRecord + "]}");
  // The temporary file's name is taken by a directory: the write fails.
  std::filesystem::create_directory(dir / "subnet.json.tmp");
  // The save writes to subnet.json.tmp first and touches the real file only after that worked, so
  // the old record must still load below.
  auto r = save_subnets_to(SubnetStore{}, dir / "subnet.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SubnetError::Kind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("subnet store io: ")) << r.error().to_string();
  EXPECT_EQ(load_subnets_from(dir / "subnet.json").subnets.size(), 1u);
  // A parent that is a file cannot be created.
  EXPECT_FALSE(save_subnets_to(SubnetStore{}, dir / "subnet.json" / "x.json"));
}

TEST(Subnet, AStoreFromAnUnreadableFileIsNotSavedOverIt) {
  TempDir dir;
  // A directory where the file should be: it exists but cannot be read as a file.
  std::filesystem::create_directory(dir / "subnet.json");
  SubnetStore s = load_subnets_from(dir / "subnet.json");
  EXPECT_TRUE(s.subnets.empty());
  ASSERT_TRUE(s.unreadable);
  auto r = save_subnets_to(s, dir / "subnet.json");
  ASSERT_FALSE(r);
  // The text is checked because a save onto a directory would fail in any case; only this message
  // shows that the store was refused for its `unreadable` flag.
  EXPECT_NE(r.error().to_string().find("could not be read when it was loaded"), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace kiv::store
