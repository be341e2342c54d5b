// Every state-file loader fed truncated, mutated and random bytes: each gives its answer for bad
// input (an empty store, no record, 0) and never crashes.
#include <gtest/gtest.h>

#include <random>

#include "kiv-store/info.h"
#include "kiv-store/peeraddrs.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"
#include "testing/temp_dir.h"

namespace kiv::store {
namespace {

using namespace kiv::testing;

// The samples end with the brace that closes the outermost object and have no trailing white
// space. TruncatedFiles needs this: with a newline at the end, the text cut by one byte would
// still be a whole document.
const std::string kSubnets =
    R"({"subnets":[{"name":"home","seed_hex":"000102030405060708090a0b0c0d0e0f10111213",)"
    R"("epoch":7,"prev_seed_hex":"ff","user":"u","created":"1700000000",)"
    R"("hide_new_endpoints":true}]})";
// Holds one member and one tombstone, so that both lists of the roster go through the load and
// save check.
const std::string kRoster =
    R"({"members":[{"pubkey_hex":"ab","subnet":"home","label":"desk","machine_id":"m",)"
    R"("address":{"id":"ab","addrs":[{"Ip":"127.0.0.1:9"}]},"last_seen":"5","lease_epoch":3}],)"
    R"("tombstones":[{"pubkey_hex":"cd","subnet":"home","stamp":"s"}]})";
const std::string kPeers = R"({"addrs":{"ab":{"id":"ab","addrs":[{"Relay":"https://r/"}]}}})";
// The pid is a text here and the error object is nested, so cuts and mutations also reach these
// forms.
const std::string kInfo =
    R"({"id":"i","started":"s","pid":"42","session_id":"x","state":"up","viewer_count":2,)"
    R"("psyche_host_error":{"reason":"r","ts":"t","attempts":1},"input_backpressure":true})";

// Loads `bytes` through each loader's file path and checks what a loader may give: the store is
// empty unless the bytes are the whole valid sample. Returns whether the store was empty.
struct Loaders {
  // Shared by the loaders below. Each writes its own file name and overwrites it on the next call,
  // so one Loaders object serves thousands of inputs.
  TempDir dir;

  // The encoder's result is used without a check, so a store that loads but cannot be encoded is a
  // fault in the code under test, not an expected outcome.
  bool subnets(const std::string& bytes) {
    write_text(dir / "subnet.json", bytes);
    SubnetStore s = load_subnets_from(dir / "subnet.json");
    // What loaded saves and loads back the same.
    EXPECT_EQ(parse_subnets(*encode_subnets(s)).subnets, s.subnets);
    return s.subnets.empty();
  }
  bool roster(const std::string& bytes) {
    write_text(dir / "roster.json", bytes);
    RosterStore r = load_roster_from(dir / "roster.json");
    RosterStore back = parse_roster(*encode_roster(r));
    EXPECT_EQ(back.members, r.members);
    EXPECT_EQ(back.tombstones, r.tombstones);
    // Both lists must be empty: a damaged file that still gave a tombstone would count as loaded.
    return r.members.empty() && r.tombstones.empty();
  }
  bool peers(const std::string& bytes) {
    write_text(dir / "peer-addrs.json", bytes);
    PeerAddrStore p = load_peer_addrs(dir / "peer-addrs.json");
    // Only the number of entries is compared, so a value that changed on the way through would not
    // show here.
    EXPECT_EQ(parse_peer_addrs(*encode_peer_addrs(p)).addrs.size(), p.addrs.size());
    return p.addrs.empty();
  }
  // read_info takes the directory and finds info.json in it, unlike the other loaders, which are
  // given the file's path. No record is a valid answer, so the round trip is checked only when
  // there is one.
  bool info(const std::string& bytes) {
    write_text(dir / "info.json", bytes);
    auto i = read_info(dir.path());
    if (i) {
      EXPECT_EQ(decode_info(*encode_info(*i)), *i);
    }
    return !i;
  }
  uint64_t epoch(const std::string& bytes) {
    write_text(dir / "epoch", bytes);
    EpochCounter e = load_epoch_from(dir / "epoch");
    // The counter keeps the path it was loaded from even when the bytes give no number.
    EXPECT_EQ(e.path, dir / "epoch");
    return e.value;
  }
};

// A missing file and an empty one load as an empty store, no record, epoch 0.
TEST(Loaders, MissingAndEmptyFiles) {
  TempDir dir;
  // The same absent path serves as a file for most loaders and as a directory for read_info.
  const auto missing = dir / "missing";
  EXPECT_TRUE(load_subnets_from(missing).subnets.empty());
  RosterStore roster = load_roster_from(missing);
  EXPECT_TRUE(roster.members.empty());
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_TRUE(load_peer_addrs(missing).addrs.empty());
  EXPECT_EQ(read_info(missing), std::nullopt);
  EXPECT_EQ(load_epoch_from(missing).value, 0u);

  Loaders l;
  EXPECT_TRUE(l.subnets(""));
  EXPECT_TRUE(l.roster(""));
  EXPECT_TRUE(l.peers(""));
  EXPECT_TRUE(l.info(""));
  EXPECT_EQ(l.epoch(""), 0u);
}

TEST(Loaders, TruncatedFiles) {
  Loaders l;
  // The whole samples must load first. Otherwise a mistake in a sample would let the prefix checks
  // below pass without testing anything.
  EXPECT_FALSE(l.subnets(kSubnets));
  EXPECT_FALSE(l.roster(kRoster));
  EXPECT_FALSE(l.peers(kPeers));
  EXPECT_FALSE(l.info(kInfo));
  // No proper prefix of a JSON object is a whole document.
  for (size_t n = 0; n < kSubnets.size(); ++n)
    EXPECT_TRUE(l.subnets(kSubnets.substr(0, n))) << n;
  // The loop stops one short of the full size, because the complete text does load.
  for (size_t n = 0; n < kRoster.size(); ++n)
    EXPECT_TRUE(l.roster(kRoster.substr(0, n))) << n;
  for (size_t n = 0; n < kPeers.size(); ++n)
    EXPECT_TRUE(l.peers(kPeers.substr(0, n))) << n;
  for (size_t n = 0; n < kInfo.size(); ++n)
    EXPECT_TRUE(l.info(kInfo.substr(0, n))) << n;
  // A cut epoch file holds the number its digits make, or none while no digit is left.
  const std::string epoch = " +18446744073709551615\r\n";
  // Entry n is the value of the first n bytes. The empty text, the space and the plus sign give 0,
  // " +1" gives 1, and the twentieth digit completes the 64-bit maximum, which the CR and LF then
  // leave unchanged.
  const std::vector<uint64_t> cut_epochs = {0,
                                            0,
                                            0,
                                            1,
                                            18,
                                            184,
                                            1844,
                                            18446,
                                            184467,
                                            1844674,
                                            18446744,
                                            184467440,
                                            1844674407,
                                            18446744073,
                                            184467440737,
                                            1844674407370,
                                            18446744073709,
                                            184467440737095,
                                            1844674407370955,
                                            18446744073709551,
                                            184467440737095516,
                                            1844674407370955161,
                                            18446744073709551615u,
                                            18446744073709551615u,
                                            18446744073709551615u};
  // One entry for each length from 0 to 24 makes 25; a shorter table would be read past its end
  // below.
  ASSERT_EQ(cut_epochs.size(), epoch.size() + 1);
  for (size_t n = 0; n <= epoch.size(); ++n)
    EXPECT_EQ(l.epoch(epoch.substr(0, n)), cut_epochs[n]) << n;
}

// The loaders' results are ignored, since a mutated sample may still be valid. What counts is that
// no call crashes and that the round trip checks inside Loaders hold.
TEST(Loaders, MutatedAndRandomBytes) {
  Loaders l;
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  auto random_bytes = [&](size_t max) {
    // The length is 0 to max - 1, so random_bytes(64) gives at most 63 bytes and sometimes none.
    std::string s(rng() % max, '\0');
    for (char& c : s)
      c = static_cast<char>(rng());
    return s;
  };
  // Works on its own copy and makes one to four edits. It stops once the string is empty, because
  // rng() % s.size() would then divide by zero.
  auto mutate = [&](std::string s) {
    for (int k = 1 + rng() % 4; k > 0 && !s.empty(); --k) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          // erase stops at the end of the string, so a large count near the end just removes what
          // is left.
          s.erase(at, 1 + rng() % 8);
          break;
        case 2:
          // Copies a piece of 1 to 16 bytes from elsewhere in the text, which can repeat members
          // or unbalance brackets.
          s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 16));
          break;
        default:
          // The literal holds 13 characters, so the index 0 to 12 does not reach its terminating
          // null.
          s[at] = "{}[],:\"0-ex \\"[rng() % 13];
          break;
      }
    }
    return s;
  };
  // Valid JSON, but nested 5000 deep: a parser that recurses without a limit could run out of
  // stack on it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The length 3 is given because the constructor would otherwise stop at the first null byte and
  // make an empty string.
  for (const std::string& s : {deep, std::string(200, '{'), std::string("\0\0\0", 3)}) {
    l.subnets(s);
    l.roster(s);
    l.peers(s);
    l.info(s);
    l.epoch(s);
  }
  for (int i = 0; i < 200; ++i) {
    std::string junk = random_bytes(64);
    l.subnets(junk);
    l.roster(junk);
    l.peers(junk);
    l.info(junk);
    l.epoch(junk);
    // Each round starts again from the untouched sample, so damage does not pile up over the 200
    // rounds.
    l.subnets(mutate(kSubnets));
    l.roster(mutate(kRoster));
    l.peers(mutate(kPeers));
    l.info(mutate(kInfo));
  }
}

}  // namespace
}  // namespace kiv::store
