/*
 * Checks how the roster store reads and writes its JSON file, merges members by lease epoch,
 * records tombstones and filters entries that came from a peer. The file tests write text into a
 * temporary directory, load it, and compare both the store in memory and the exact bytes saved
 * again. The merge tests work on a RosterStore in memory, where a member is found by its subnet
 * and key together. Loading reports no error: text that does not fit the format gives an empty
 * store. Saving returns a result that must be looked at.
 */
#include "kiv-store/roster.h"

#include <gtest/gtest.h>

#include <cctype>

#include "kiv-proto/identity.h"
#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using json::Json;
using namespace kiv::testing;

// Takes the key before the subnet, the reverse of set_member, add_tombstone and is_tombstoned. The
// machine id "m" and last_seen "100" are fixed, so two entries made here differ only in what the
// test passed, and whole entries can be compared.
RosterEntry entry(std::string key, std::string subnet, uint64_t epoch, std::string label = "l",
                  std::optional<Json> address = std::nullopt) {
  return RosterEntry{
      std::move(key), std::move(subnet), std::move(label), "m", std::move(address), "100", epoch};
}

TEST(Roster, InvalidFilesLoadAsAnEmptyStore) {
  // Left without its closing brace on purpose: each case below adds the rest of the member and
  // closes it.
  const std::string e =
      R"({"pubkey_hex":"k","subnet":"s","label":"","machine_id":"","last_seen":"1")";
  // One bad member or tombstone empties the whole store; the good parts are not kept. The cases
  // cover a missing field, an epoch below zero, a key given twice inside a member or at the top, a
  // tombstone without its stamp, and a list that is an object.
  for (const std::string& text : std::vector<std::string>{
           "",
           "null",
           "{\"members\":[" + e + "}]}",  // no lease_epoch
           "{\"members\":[" + e + ",\"lease_epoch\":-1}]}",
           "{\"members\":[" + e + ",\"lease_epoch\":1,\"label\":\"x\"}]}",
           "{\"members\":[" + e + ",\"lease_epoch\":1}],\"members\":[]}",
           R"({"tombstones":[{"pubkey_hex":"k","subnet":"s"}]})",
           R"({"members":{}})",
           "{}",
       }) {
    TempDir dir;
    write_text(dir / "roster.json", text);
    RosterStore r = load_roster_from(dir / "roster.json");
    EXPECT_TRUE(r.members.empty()) << text;
    EXPECT_TRUE(r.tombstones.empty()) << text;
  }
}

TEST(Roster, PrettyOutputWithAddressesLaidOutAtTheirDepth) {
  TempDir dir;
  ASSERT_TRUE(save_roster_to(RosterStore{}, dir / "roster.json"));
  // Empty lists stay on one line as [], both keys are written even so, and no newline ends the
  // file.
  EXPECT_EQ(read_text(dir / "roster.json"), "{\n  \"members\": [],\n  \"tombstones\": []\n}");

  // The input is on one line and holds what the writer has to settle: an address with nested
  // objects and a repeated key, a null address, and a member key the store does not know.
  write_text(dir / "roster.json",
             R"({"members":[{"pubkey_hex":"k1","subnet":"s","label":"a","machine_id":"m",)"
             R"("address":{"id":"k1","addrs":[{"Ip":"1.2.3.4:5"},{"Relay":"https://r/"}],"id2":{},)"
             R"("n":1.5,"a":{"x":1,"x":2}},"last_seen":"9","lease_epoch":2},)"
             R"({"pubkey_hex":"k2","subnet":"s","label":"","machine_id":"","address":null,)"
             R"("last_seen":"0","lease_epoch":0,"extra":true}],)"
             R"("tombstones":[{"pubkey_hex":"k3","subnet":"s","stamp":"t"}]})");
  RosterStore r = load_roster_from(dir / "roster.json");
  ASSERT_EQ(r.members.size(), 2u);
  // A null address is read as no address at all, which is why the second member is saved below
  // without that key.
  EXPECT_FALSE(r.members[1].address);
  ASSERT_TRUE(save_roster_to(r, dir / "roster.json"));
  // Members are written in a fixed field order, but an address keeps the key order it came with:
  // id, addrs, id2, n, a. The repeated "x" comes out once with its last value, 2, and the unknown
  // "extra" is gone. The address is indented from its place in the file, so its first key stands
  // at eight spaces.
  EXPECT_EQ(read_text(dir / "roster.json"),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k1\",\n"
            "      \"subnet\": \"s\",\n"
            "      \"label\": \"a\",\n"
            "      \"machine_id\": \"m\",\n"
            "      \"address\": {\n"
            "        \"id\": \"k1\",\n"
            "        \"addrs\": [\n"
            "          {\n"
            "            \"Ip\": \"1.2.3.4:5\"\n"
            "          },\n"
            "          {\n"
            "            \"Relay\": \"https://r/\"\n"
            "          }\n"
            "        ],\n"
            "        \"id2\": {},\n"
            "        \"n\": 1.5,\n"
            "        \"a\": {\n"
            "          \"x\": 2\n"
            "        }\n"
            "      },\n"
            "      \"last_seen\": \"9\",\n"
            "      \"lease_epoch\": 2\n"
            "    },\n"
            "    {\n"
            "      \"pubkey_hex\": \"k2\",\n"
            "      \"subnet\": \"s\",\n"
            "      \"label\": \"\",\n"
            "      \"machine_id\": \"\",\n"
            "      \"last_seen\": \"0\",\n"
            "      \"lease_epoch\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k3\",\n"
            "      \"subnet\": \"s\",\n"
            "      \"stamp\": \"t\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Loading the store's own output must give equal entries, or each load and save would change the
  // roster a little more.
  RosterStore again = load_roster_from(dir / "roster.json");
  EXPECT_EQ(again.members, r.members);
  EXPECT_EQ(again.tombstones, r.tombstones);
}

TEST(Roster, UpsertKeepsTheGreaterLeaseEpoch) {
  RosterStore r;
  // Epoch 0 is enough for a pair that is not stored yet; epochs are compared only when the pair is
  // found.
  EXPECT_EQ(upsert_member(r, entry("k", "s", 0, "first", Json{{"id", "k"}})),
            UpsertOutcome::Inserted);
  EXPECT_EQ(upsert_member(r, entry("x", "s", 0)), UpsertOutcome::Inserted);
  // A stored 0 loses to any positive epoch; the whole entry is replaced in its place.
  EXPECT_EQ(upsert_member(r, entry("k", "s", 5, "second")), UpsertOutcome::Replaced);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].label, "second");
  // The first entry had an address and its replacement has none, so nothing of the old entry is
  // carried over.
  EXPECT_FALSE(r.members[0].address);
  // Equal or smaller: kept as it was.
  EXPECT_EQ(upsert_member(r, entry("k", "s", 5, "third", Json(1))), UpsertOutcome::Kept);
  // With 5 stored, a new 5 and a new 4 both lose: only a strictly greater epoch replaces, so
  // receiving the same entry again changes nothing.
  EXPECT_EQ(upsert_member(r, entry("k", "s", 4, "fourth")), UpsertOutcome::Kept);
  EXPECT_EQ(r.members[0].label, "second");
  EXPECT_FALSE(r.members[0].address);
  // Keys are (subnet, pubkey) compared byte for byte.
  EXPECT_EQ(upsert_member(r, entry("k", "t", 0)), UpsertOutcome::Inserted);
  EXPECT_EQ(upsert_member(r, entry("K", "s", 0)), UpsertOutcome::Inserted);
  EXPECT_EQ(r.members.size(), 4u);
  // The largest epoch must beat the stored 5. Compared as a signed number it would count as -1 and
  // the old entry would be kept.
  EXPECT_EQ(upsert_member(r, entry("k", "s", UINT64_MAX)), UpsertOutcome::Replaced);
}

TEST(Roster, SetMemberOverwritesWhateverTheEpochs) {
  RosterStore r;
  upsert_member(r, entry("k", "s", 9));
  // The stored epoch is 9 and the new one 1, which upsert_member would turn away. set_member
  // compares no epochs and writes every field it is given.
  set_member(r, "s", "k", "lab", "mid", Json{{"id", "k"}}, "77", 1);
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0], (RosterEntry{"k", "s", "lab", "mid", Json{{"id", "k"}}, "77", 1}));
  // The same key in another subnet is another member, so this one is appended and the first stays.
  set_member(r, "other", "k", "", "", std::nullopt, "0", 0);
  EXPECT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[1].subnet, "other");
}

TEST(Roster, DuplicateEntriesInTheFileStayAndTheFirstIsUsed) {
  TempDir dir;
  // Both members have the same subnet and key. Loading does not merge them, so later calls must
  // cope with a pair that occurs twice.
  write_text(
      dir / "roster.json",
      R"({"members":[)"
      R"({"pubkey_hex":"k","subnet":"s","label":"1","machine_id":"","last_seen":"","lease_epoch":1},)"
      R"({"pubkey_hex":"k","subnet":"s","label":"2","machine_id":"","last_seen":"","lease_epoch":1}]})");
  RosterStore r = load_roster_from(dir / "roster.json");
  ASSERT_EQ(r.members.size(), 2u);
  // Epoch 2 beats the 1 of the first match. The second match also has 1 but is left alone, since
  // the search ends at the first.
  EXPECT_EQ(upsert_member(r, entry("k", "s", 2, "new")), UpsertOutcome::Replaced);
  EXPECT_EQ(r.members[0].label, "new");
  EXPECT_EQ(r.members[1].label, "2");
  // Epoch 0 is below the 2 stored a moment ago, yet it is written, again to the first match only.
  set_member(r, "s", "k", "set", "", std::nullopt, "", 0);
  EXPECT_EQ(r.members[0].label, "set");
  EXPECT_EQ(r.members[1].label, "2");
}

TEST(Roster, Tombstones) {
  RosterStore r;
  upsert_member(r, entry("k", "s", 1));
  EXPECT_FALSE(is_tombstoned(r, "s", "k"));
  add_tombstone(r, "s", "k", "first");
  // Adding a pair that is already there does nothing: the list keeps one tombstone, with the stamp
  // of the first call.
  add_tombstone(r, "s", "k", "second");
  ASSERT_EQ(r.tombstones.size(), 1u);
  // The struct holds the key first and then the subnet, the opposite of the argument order in the
  // calls above.
  EXPECT_EQ(r.tombstones[0], (Tombstone{"k", "s", "first"}));
  EXPECT_TRUE(is_tombstoned(r, "s", "k"));
  EXPECT_FALSE(is_tombstoned(r, "k", "s"));  // the subnet comes first in the arguments
  // Tombstones touch no member, and a later upsert still applies.
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_EQ(upsert_member(r, entry("k", "s", 2)), UpsertOutcome::Replaced);
}

TEST(Roster, IterMembersChangesInPlace) {
  RosterStore r;
  upsert_member(r, entry("a", "s", 1));
  upsert_member(r, entry("b", "s", 1));
  // The loop variable must be a reference: the change has to reach the stored entry, and a copy
  // would lose it.
  for (RosterEntry& e : iter_members(r))
    if (e.pubkey_hex == "b") e.address = Json{{"id", "b"}};
  EXPECT_FALSE(r.members[0].address);
  EXPECT_EQ(r.members[1].address, (Json{{"id", "b"}}));
}

TEST(Roster, SaveCreatesTheDataDirectoryAndReportsFailures) {
  TempHome home;
  RosterStore r;
  upsert_member(r, entry("k", "s", 1));
  // save_roster asks for the held lock as an argument. The temporary lives to the end of this
  // statement, so the lock covers the whole save and is let go after it.
  ASSERT_TRUE(save_roster(*lock_stores(), r));
  EXPECT_EQ(load_roster().members, r.members);
  EXPECT_TRUE(std::filesystem::exists(home.home() / "identity/roster.json"));

  TempDir dir;
  write_text(dir / "file", "");
  // The parent of the target is a regular file, so no directory can be made there and the save
  // must return an error.
  auto bad = save_roster_to(r, dir / "file" / "roster.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("roster store io: ")) << bad.error().to_string();
  EXPECT_EQ(RosterError("x").to_string(), "roster store io: x");
}

}  // namespace
}  // namespace kiv::store

namespace kiv::store {
namespace {

// Makes a new random key pair and returns the public half in hex, so the result is a real curve
// point and differs on each call.
std::string fresh_key() {
  return proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
}

TEST(Roster, PeerEntriesWithBadKeysAreDroppedAndBadAddressesTaken) {
  const std::string good = fresh_key();
  std::string upper = good;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, good);  // a key of only digits would make this case say nothing
  const std::string not_a_point = "02" + std::string(62, '0');  // y = 2 is on no Ed25519 point
  // A roster key is exactly 64 lower-case hex digits that decode to a curve point. The cases break
  // one rule each: upper case, 63 digits, 65 digits, empty, a letter that is not hex, and the
  // right form without a point.
  for (const std::string& bad :
       {upper, good.substr(1), good + "0", std::string(), "g" + good.substr(1), not_a_point}) {
    EXPECT_FALSE(is_roster_key(bad)) << bad;
  }
  EXPECT_TRUE(is_roster_key(good));
  EXPECT_TRUE(is_roster_key("03" + std::string(62, '0')));  // y = 3 is a curve point

  const std::string ok_addr = R"({"id":")" + good + R"(","addrs":[{"Ip":"127.0.0.1:4433"}]})";
  // An address must be an object with a proper key as its id and a list of addrs that parse. The
  // last two cases have a good id and fail on an "Ip" without a port and on missing addrs.
  for (const std::string& bad :
       {std::string("42"), std::string("null"), std::string("{}"),
        std::string(R"({"id":"x","addrs":[]})"),
        R"({"id":")" + good + R"(","addrs":[{"Ip":"nowhere"}]})", R"({"id":")" + good + R"("})"}) {
    EXPECT_FALSE(is_endpoint_address(json::parse(bad).value())) << bad;
  }
  EXPECT_TRUE(is_endpoint_address(json::parse(ok_addr).value()));

  const std::string other = fresh_key();
  // Two of the five have bad keys and must go. The third has a good key and a bad address, so only
  // its address is lost. The key `other` appears twice with epochs 2 and 3, to show that
  // validation does not merge entries.
  std::vector<RosterEntry> members{
      entry(good, "", 1, "kept", json::parse(ok_addr).value()),
      entry(upper, "", 1, "upper"),
      entry(other, "", 2, "lost address", json::parse(R"({"id":"x","addrs":[]})").value()),
      entry(not_a_point, "", 1, "no key"),
      entry(other, "", 3, "no address"),
  };
  std::vector<Tombstone> tombs{{good, "", "t1"}, {"zz", "", "t2"}, {other, "", "t3"}};
  // Both lists are edited in place, and what remains keeps its order, so the checks below can go
  // by index.
  EXPECT_EQ(validate_peer_roster(members, tombs), 3u);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0], entry(good, "", 1, "kept", json::parse(ok_addr).value()));
  EXPECT_EQ(members[1], entry(other, "", 2, "lost address"));
  EXPECT_EQ(members[2], entry(other, "", 3, "no address"));
  EXPECT_EQ(tombs, (std::vector<Tombstone>{{good, "", "t1"}, {other, "", "t3"}}));
}

}  // namespace
}  // namespace kiv::store
