// The roster and seed catch-up message bytes against fixed values from an independent
// implementation written from the layouts alone: kiv-net/tests/vectors/mesh_vectors.py, run as
//   /usr/bin/python3 kiv-net/tests/vectors/mesh_vectors.py
// Both peers run this code, so a field moved or mis-sized on both sides passes every round trip;
// only fixed values show it.
#include <gtest/gtest.h>

#include <numeric>

#include "kiv-daemon/network/roster_sync.h"
#include "kiv-proto/identity.h"
#include "testing/bytes.h"

namespace kiv::daemon {
namespace {

// All eight encoded bytes of this value are ff, so an epoch field that is narrower than 64 bits,
// or that overlaps a neighbour, changes the expected bytes.
constexpr uint64_t kMaxEpoch = UINT64_MAX;
// "Wohnküche 🏠": two- and four-byte UTF-8 sequences.
const std::string kNonAscii =
    "Wohnk\xc3\xbc"
    "che \xf0\x9f\x8f\xa0";

// Fills n consecutive byte values starting at `first`, so a dropped, repeated or shifted byte is
// visible in the hex. Counting is in uint8_t: run_from(0xe0, 32) ends exactly at 0xff, and one
// byte more would wrap to 0x00.
std::vector<uint8_t> run_from(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// `two` 32 times: a 64-character key text.
std::string key_text(std::string_view two) {
  std::string s;
  for (int i = 0; i < 32; ++i)
    s += two;
  return s;
}

// Pins the roster layout: a four-byte big-endian member count, the members, a four-byte tombstone
// count, the tombstones. Texts are preceded by a four-byte length and the epoch takes eight bytes.
// The length counts bytes, not characters: kNonAscii has 11 characters but is written with length
// 0000000f, 15.
TEST(MeshSyncVectors, RosterMessageBytes) {
  // The address travels as compact JSON text of 125 bytes (0000007d). Its members must keep the
  // order id, addrs, n, since sorted keys would give other bytes, and the numbers and the null
  // must come back equal after decoding.
  auto address = json::parse(R"({"id":")" + key_text("00") +
                             R"(","addrs":[{"Ip":"127.0.0.1:7311"}],"n":[1,-2.5,null]})");
  ASSERT_TRUE(address);
  // The second member leaves everything but the key empty. After the key come 28 zero bytes: five
  // zero lengths of four bytes and the eight-byte epoch. The absent address is written as a zero
  // length too, and must be read back as nullopt for the comparison below to hold.
  const std::vector<store::RosterEntry> members = {
      {key_text("ab"), "home", kNonAscii, "m-1", *address, "1700000000", kMaxEpoch},
      {key_text("cd"), "", "", "", std::nullopt, "", 0},
  };
  const std::vector<store::Tombstone> tombstones = {{key_text("ef"), "home", "1700000001"},
                                                    {key_text("01"), kNonAscii, ""}};
  struct Case {
    const char* what;
    std::vector<store::RosterEntry> members;
    std::vector<store::Tombstone> tombstones;
    std::string_view bytes;
  };
  // An empty roster is still eight bytes long, because both counts are written even when they are
  // zero.
  const Case cases[] = {
      {"empty", {}, {}, "0000000000000000"},
      {"two members, two tombstones", members, tombstones,
       "0000000200000040616261626162616261626162616261626162616261626162616261626162616261626162"
       "6162616261626162616261626162616261626162616261626162616200000004686f6d650000000f576f686e"
       "6bc3bc63686520f09f8fa0000000036d2d310000007d7b226964223a22303030303030303030303030303030"
       "3030303030303030303030303030303030303030303030303030303030303030303030303030303030303030"
       "3030303030222c226164647273223a5b7b224970223a223132372e302e302e313a37333131227d5d2c226e22"
       "3a5b312c2d322e352c6e756c6c5d7d0000000a31373030303030303030ffffffffffffffff00000040636463"
       "6463646364636463646364636463646364636463646364636463646364636463646364636463646364636463"
       "6463646364636463646364636463646364000000000000000000000000000000000000000000000000000000"
       "0000000002000000406566656665666566656665666566656665666566656665666566656665666566656665"
       "666566656665666566656665666566656665666566656665666566656600000004686f6d650000000a313730"
       "3030303030303100000040303130313031303130313031303130313031303130313031303130313031303130"
       "313031303130313031303130313031303130313031303130313031303130310000000f576f686e6bc3bc6368"
       "6520f09f8fa000000000"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = encode_roster_msg(c.members, c.tombstones);
    EXPECT_EQ(testing::hex(bytes), c.bytes) << c.what;
    // The same bytes, as a peer's, read back as the roster.
    auto back = decode_roster_msg(bytes);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->first, c.members) << c.what;
    EXPECT_EQ(back->second, c.tombstones) << c.what;
  }
}

// Pins the seed message: a four-byte count, then per entry the subnet text, the seed and an
// eight-byte epoch. The seed has its own length prefix, which the 20-byte (00000014), 32-byte
// (00000020) and empty seeds exercise. The last entry is all empty and comes to 16 zero bytes.
TEST(MeshSyncVectors, SeedCatchUpMessageBytes) {
  struct Item {
    std::string subnet;
    std::vector<uint8_t> seed;
    uint64_t epoch;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"empty", {}, "00000000"},
      {"three entries",
       {{"home", run_from(0x00, 20), 5}, {kNonAscii, run_from(0xe0, 32), kMaxEpoch}, {"", {}, 0}},
       "0000000300000004686f6d6500000014000102030405060708090a0b0c0d0e0f101112130000000000000005"
       "0000000f576f686e6bc3bc63686520f09f8fa000000020e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4"
       "f5f6f7f8f9fafbfcfdfeffffffffffffffffff00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    std::vector<SeedEntry> entries;
    for (const Item& i : c.items)
      entries.push_back(SeedEntry{i.subnet, SeedBytes(i.seed), i.epoch});
    const std::vector<uint8_t> bytes = encode_entry_msg(entries);
    EXPECT_EQ(testing::hex(bytes), c.bytes) << c.what;
    auto back = decode_entry_msg(bytes);
    ASSERT_TRUE(back) << c.what;
    // The loop below indexes the decoded entries by the expected count, so a size mismatch has to
    // end the test here.
    ASSERT_EQ(back->size(), c.items.size()) << c.what;
    for (size_t k = 0; k < c.items.size(); ++k) {
      EXPECT_EQ((*back)[k].subnet, c.items[k].subnet) << c.what << " " << k;
      // Compared inside EXPECT_TRUE, so a mismatch reports the case and the index but not the seed
      // bytes.
      EXPECT_TRUE((*back)[k].seed == SeedBytes(c.items[k].seed)) << c.what << " " << k;
      EXPECT_EQ((*back)[k].epoch, c.items[k].epoch) << c.what << " " << k;
    }
  }
}

}  // namespace
}  // namespace kiv::daemon
