/*
 * Covers the stored peer addresses, the epoch number and the machine label. For peer addresses it
 * follows the path from a value in memory through set_peer_addr, which reports whether anything
 * changed, to record_peer_addrs, which loads the file, applies the change and writes only if there
 * was one. Bad file contents load as an empty store, while a failure to read or encode must leave
 * the disk as it was. The epoch tests check the number's text form first and then its file in the
 * identity directory.
 */
#include "kiv-store/peeraddrs.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/host.h"
#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using json::Json;
using namespace kiv::testing;

// Dereferences the result unchecked, so it is only for literals that are known to be valid JSON.
Json parsed(const std::string& text) {
  return *json::parse(text);
}

TEST(PeerAddrs, RecordingCreatesTheFileAndWritesOnlyOnChange) {
  TempHome home;
  // Taken after TempHome is set up, because the path follows the environment at the time of the
  // call.
  const auto path = peer_addrs_path();
  EXPECT_EQ(path, home.home() / "identity/peer-addrs.json");
  ASSERT_TRUE(record_peer_addrs(path, "bb", parsed(R"({"id":"bb","addrs":[{"Ip":"1.2.3.4:1"}]})")));
  // The format is fixed to the byte: two spaces of indent and no newline at the end. Members
  // inside a value keep the order they were given in, here id before addrs.
  EXPECT_EQ(read_text(path),
            "{\n  \"addrs\": {\n    \"bb\": {\n      \"id\": \"bb\",\n      \"addrs\": [\n"
            "        {\n          \"Ip\": \"1.2.3.4:1\"\n        }\n      ]\n    }\n  }\n}");

  // An equal value (member order aside) writes nothing: the file is not even replaced.
  auto before = std::filesystem::last_write_time(path);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse; two
  // writes in quick succession could otherwise carry the same time.
  std::filesystem::last_write_time(path, before - std::chrono::hours(1));
  // Read back rather than computed, since the file system may round the time it was given.
  auto marked = std::filesystem::last_write_time(path);
  ASSERT_TRUE(record_peer_addrs(path, "bb", parsed(R"({"addrs":[{"Ip":"1.2.3.4:1"}],"id":"bb"})")));
  EXPECT_EQ(std::filesystem::last_write_time(path), marked);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // A key that sorts first is written first.
  ASSERT_TRUE(record_peer_addrs(path, "aa", Json(1)));
  EXPECT_EQ(read_text(path),
            "{\n  \"addrs\": {\n    \"aa\": 1,\n    \"bb\": {\n      \"id\": \"bb\",\n"
            "      \"addrs\": [\n        {\n          \"Ip\": \"1.2.3.4:1\"\n        }\n      ]\n"
            "    }\n  }\n}");
  // 1.0 is not 1: the file is rewritten.
  ASSERT_TRUE(record_peer_addrs(path, "aa", Json(1.0)));
  EXPECT_TRUE(json::json_equal(load_peer_addrs(path).addrs.at("aa"), Json(1.0)));
}

// The result says whether the store changed. The order of an object's members does not matter, but
// the order of an array's elements does, so [2,1] replaces [1,2].
TEST(PeerAddrs, SetPeerAddr) {
  PeerAddrStore s;
  EXPECT_TRUE(set_peer_addr(s, "k", parsed(R"({"a":1,"b":[1,2]})")));
  EXPECT_FALSE(set_peer_addr(s, "k", parsed(R"({"b":[1,2],"a":1})")));
  EXPECT_TRUE(set_peer_addr(s, "k", parsed(R"({"b":[2,1],"a":1})")));
  // Null is a value like others, not a removal: the second null finds an equal entry and changes
  // nothing.
  EXPECT_TRUE(set_peer_addr(s, "k", Json(nullptr)));
  EXPECT_FALSE(set_peer_addr(s, "k", Json(nullptr)));
  // Keys are stored as given and ordered by their bytes.
  EXPECT_TRUE(set_peer_addr(s, "K", Json(1)));
  EXPECT_TRUE(set_peer_addr(s, "k2", Json(1)));
  EXPECT_TRUE(set_peer_addr(s, "\xC3\xA9", Json(1)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.addrs)
    keys.push_back(k);
  // "K" is byte 0x4B and "k" is 0x6B, so capitals come first; 0xC3 sorts after both because bytes
  // compare as unsigned.
  EXPECT_EQ(keys, (std::vector<std::string>{"K", "k", "k2", "\xC3\xA9"}));
}

TEST(PeerAddrs, Loading) {
  struct Case {
    std::string text;
    size_t entries;
  };
  // A repeated key inside addrs is accepted, but a repeated addrs member spoils the whole file.
  // White space after the document is allowed, other text is not.
  for (const Case& c : std::vector<Case>{
           {R"({"addrs":{"a":1,"b":{"x":null}}})", 2},
           {R"({"addrs":{"a":1,"a":2}})", 1},  // a repeated key keeps its last value
           {R"([{"a":1}])", 1},                // the array form
           {"[]", 0},
           {"{}", 0},
           {R"({"addrs":{},"other":1})", 0},
           {R"({"addrs":{"a":1},"addrs":{"b":1}})", 0},  // addrs twice: not valid
           {R"({"addrs":{"a":1}} x)", 0},
           {R"({"addrs":{"a":1}}  )"
            "\n",
            1},
           {"not json", 0},
           {R"({"addrs":[]})", 0},
           {R"([{"a":1},2])", 0},
           {"\xFF", 0},
           {"", 0},
       }) {
    TempDir dir;
    write_text(dir / "p.json", c.text);
    // A count of 0 stands for both a valid empty store and a text that could not be used; the
    // loader does not tell them apart.
    EXPECT_EQ(load_peer_addrs(dir / "p.json").addrs.size(), c.entries) << c.text;
  }
  TempDir dir;
  EXPECT_TRUE(load_peer_addrs(dir / "missing.json").addrs.empty());
  // Members other than addrs are gone at the next write; an unusable file is replaced.
  write_text(dir / "p.json", R"({"addrs":{},"keep":"me"})");
  ASSERT_TRUE(record_peer_addrs(dir / "p.json", "k", Json("v")));
  EXPECT_EQ(read_text(dir / "p.json"), "{\n  \"addrs\": {\n    \"k\": \"v\"\n  }\n}");
  write_text(dir / "p.json", "garbage");
  ASSERT_TRUE(record_peer_addrs(dir / "p.json", "k", Json("v")));
  EXPECT_EQ(read_text(dir / "p.json"), "{\n  \"addrs\": {\n    \"k\": \"v\"\n  }\n}");
  // An empty store still writes its addrs member, as {} on one line.
  ASSERT_TRUE(save_peer_addrs(PeerAddrStore{}, dir / "empty.json"));
  EXPECT_EQ(read_text(dir / "empty.json"), "{\n  \"addrs\": {}\n}");
}

TEST(PeerAddrs, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  write_text(dir / "file", "");
  // The parent of the path is a regular file, so the system reports ENOTDIR.
  auto r = record_peer_addrs(dir / "file" / "p.json", "k", Json(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOTDIR);
  // An unreadable file (here a directory) is not replaced by a record.
  std::filesystem::create_directory(dir / "d.json");
  EXPECT_FALSE(record_peer_addrs(dir / "d.json", "k", Json(1)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d.json"));
  // A value that cannot be encoded: kind Other, the file untouched.
  write_text(dir / "p.json", R"({"addrs":{"a":1}})");
  // The store was already changed in memory when encoding failed, so the file stays whole only
  // because nothing is written before the full text exists.
  auto bad = record_peer_addrs(dir / "p.json", "k", Json(std::string("\xFF")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::Other);
  // No system call failed, so there is no code to report.
  EXPECT_FALSE(bad.error().os_code);
  EXPECT_EQ(read_text(dir / "p.json"), R"({"addrs":{"a":1}})");
}

TEST(Epoch, ParseTable) {
  struct Case {
    std::string text;
    uint64_t value;
  };
  // 18446744073709551616 would also give 0 by wrapping around, so it proves little alone. The
  // longer row of nines is odd and could not wrap to 0, which shows that overflow is detected. One
  // literal is split after \xA0 because the following 5 would otherwise be read as part of the hex
  // escape.
  for (const Case& c : std::vector<Case>{
           {"42\n", 42},
           {"+7", 7},
           {"  \t0009 \r\n", 9},
           {"\xC2\xA0"
            "5\xE3\x80\x80",
            5},  // Unicode spaces around
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", 0},
           {"99999999999999999999999", 0},
           {"-1", 0},
           {"4 2", 0},
           {"", 0},
           {"+", 0},
           {"++1", 0},
           {"+-1", 0},
           {"0x10", 0},
           {"1e3", 0},
           {"\xD9\xA3", 0},  // a digit, but not ASCII
       }) {
    EXPECT_EQ(parse_epoch(c.text), c.value) << c.text;
  }
}

TEST(Epoch, LoadsFromTheIdentityDirectory) {
  TempHome home;
  // With no file yet the value is 0, but the path is already filled in.
  EpochCounter none = load_epoch();
  EXPECT_EQ(none.path, home.home() / "identity/epoch");
  EXPECT_EQ(epoch_value(none), 0u);
  std::filesystem::create_directories(home.home() / "identity");
  write_text(home.home() / "identity/epoch", "42\n");
  EXPECT_EQ(epoch_value(load_epoch()), 42u);
  // One bad byte spoils the whole text: the result is 0, not the leading 4.
  write_text(home.home() / "identity/epoch", "4\xFF");
  EXPECT_EQ(epoch_value(load_epoch()), 0u);
}

TEST(MachineLabel, ComputerNameElseHostName) {
  {
    // Only the ends are trimmed; the space inside the name stays.
    ScopedEnv env("COMPUTERNAME", "  desk one \t");
    EXPECT_EQ(machine_label(), "desk one");
  }
  {
    // A variable that is set but blank gives no label at all. The host name is used only when the
    // variable is unset, as the last block shows.
    ScopedEnv env("COMPUTERNAME", " \t ");
    EXPECT_EQ(machine_label(), std::nullopt);
  }
  {
    ScopedEnv env("COMPUTERNAME", "\xFF");
    EXPECT_EQ(machine_label(), std::nullopt);
  }
  {
    ScopedEnv env("COMPUTERNAME", std::nullopt);
    auto host = platform::host_name();
    ASSERT_TRUE(host);
    EXPECT_EQ(machine_label(), *host);
  }
}

}  // namespace
}  // namespace kiv::store
