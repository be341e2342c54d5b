// The roster and seed catch-up messages: their bytes, and every way a message is refused whole.
#include "kiv-daemon/network/roster_sync.h"

#include <gtest/gtest.h>

#include "kiv-net/net/mesh/fields.h"

namespace kiv::daemon {
namespace {

// Only key, subnet and address vary between calls; the other fields are constant, so members in
// these tests differ in nothing else.
store::RosterEntry member(std::string key, std::string subnet, std::optional<json::Json> addr) {
  return store::RosterEntry{std::move(key),  std::move(subnet), "label", "machine",
                            std::move(addr), "1700000000",      7};
}

TEST(RosterMsg, RoundTripsMembersTombstonesAndAddressesOfAnyJsonKind) {
  // The four members cover a missing address, an object, a number and a string, so the codec must
  // preserve the JSON kind and also keep "no address" distinct.
  const std::vector<store::RosterEntry> members = {
      member("aa", "home", std::nullopt),
      member("bb", "home", json::parse(R"({"id":"x","addrs":[]})").value()),
      member("cc", "work", json::Json(42)),
      member("dd", "work", json::Json("text")),
  };
  const std::vector<store::Tombstone> tombstones = {{"ee", "home", "1"}, {"ff", "work", "2"}};
  auto body = encode_roster_msg(members, tombstones);
  auto back = decode_roster_msg(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, members);
  EXPECT_EQ(back->second, tombstones);
  // Two empty lists still carry their two big-endian 32-bit counts, 4 + 4 = 8 zero bytes.
  EXPECT_EQ(encode_roster_msg({}, {}), (std::vector<uint8_t>(8, 0)));
  auto empty = decode_roster_msg(std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty() && empty->second.empty());
}

TEST(RosterMsg, RefusesTheWholeMessageOnAnyBadField) {
  // Writes a one-member message by hand: a count of 1, six length-prefixed fields, a 64-bit
  // number, then a tombstone count of 0. Only the address and label can be varied.
  auto build = [](std::string_view address, std::string_view label) {
    net::Bytes b;
    net::put_u32_be(b, 1);
    net::put_lp(b, std::string_view("aa"));
    net::put_lp(b, std::string_view("home"));
    net::put_lp(b, label);
    net::put_lp(b, std::string_view("m"));
    net::put_lp(b, address);
    net::put_lp(b, std::string_view("1"));
    net::put_u64_be(b, 1);
    net::put_u32_be(b, 0);
    return b;
  };
  // These two must decode, so that the refusals below are caused by the altered field and not by
  // the hand-written layout.
  ASSERT_TRUE(decode_roster_msg(build("", "l")));
  ASSERT_TRUE(decode_roster_msg(build("[1,2]", "l")));
  EXPECT_FALSE(decode_roster_msg(build("not json", "l")));
  // The byte 0xff never occurs in valid UTF-8, so the label is not text.
  EXPECT_FALSE(decode_roster_msg(build("", "\xff")));
  auto extra = build("", "l");
  extra.push_back(0);
  EXPECT_FALSE(decode_roster_msg(extra));
  auto cut = build("", "l");
  // Leaves three of the four bytes of the tombstone count.
  cut.pop_back();
  EXPECT_FALSE(decode_roster_msg(cut));
  // A count that claims more members than the body holds.
  net::Bytes liar;
  net::put_u32_be(liar, 0xffffffff);
  EXPECT_FALSE(decode_roster_msg(liar));
}

TEST(EntryMsg, RoundTripsAndRefusesShortOrTrailingBytes) {
  std::vector<SeedEntry> entries;
  entries.push_back(SeedEntry{"home", SeedBytes(std::vector<uint8_t>(20, 3)), 9});
  // An empty seed with epoch 0 is the smallest entry the format must carry.
  entries.push_back(SeedEntry{"work", SeedBytes(), 0});
  auto body = encode_entry_msg(entries);
  auto back = decode_entry_msg(body);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].subnet, "home");
  EXPECT_TRUE((*back)[0].seed == entries[0].seed);
  EXPECT_EQ((*back)[0].epoch, 9u);
  EXPECT_EQ(encode_entry_msg({}), (std::vector<uint8_t>(4, 0)));
  body.push_back(1);
  EXPECT_FALSE(decode_entry_msg(body));
  // The first pop takes off the byte appended above, the second cuts into the real message.
  body.pop_back();
  body.pop_back();
  EXPECT_FALSE(decode_entry_msg(body));
}

TEST(RosterMsg, FilterKeepsOnlyVerifiedSubnetsInOrder) {
  RosterLists lists{{member("a", "x", std::nullopt), member("b", "y", std::nullopt),
                     member("c", "x", std::nullopt)},
                    {{"d", "y", "1"}, {"e", "x", "2"}}};
  // Keeping only "x" drops member b and tombstone d; a and c stay in their original order.
  auto kept = filter_roster(std::move(lists), SubnetSet{"x"});
  ASSERT_EQ(kept.first.size(), 2u);
  EXPECT_EQ(kept.first[0].pubkey_hex, "a");
  EXPECT_EQ(kept.first[1].pubkey_hex, "c");
  ASSERT_EQ(kept.second.size(), 1u);
  EXPECT_EQ(kept.second[0].pubkey_hex, "e");
}

}  // namespace
}  // namespace kiv::daemon
