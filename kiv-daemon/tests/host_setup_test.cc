// Starting a deployed network host: its settings from the environment, its endpoint key kept in
// the data directory, and the mesh callbacks over the identity stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "kiv-daemon/network/endpoint_key.h"
#include "kiv-daemon/network/host_setup.h"
#include "kiv-daemon/network/store_mesh.h"
#include "kiv-proto/identity.h"
#include "kiv-store/roster.h"
#include "kiv-store/subnet.h"
#include "testing/temp_dir.h"

namespace kiv::daemon {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures `env` by copy, so a lookup built from a temporary map, as in `lookup({})`,
// stays valid after that map is gone. An absent name gives nullopt, which is distinct from a name
// set to an empty string.
store::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HostSettings, ReadFromTheEnvironment) {
  // The result has two layers: the outer one tells whether the settings parsed, the inner one
  // whether a host is wanted. With no bind address set, the call succeeds and yields no settings.
  auto none = host_settings_from_env(lookup({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    Env env;
    uint64_t bound_ms;
    bool membership;
  };
  // A bound that is not a number ("soon") falls back to 10000 ms rather than failing, and
  // membership is on unless the variable says "off".
  const Case cases[] = {
      {{{"KIV_NET_BIND", "127.0.0.1:0"}}, 10000, true},
      {{{"KIV_NET_BIND", "0.0.0.0:7311"}, {"KIV_NET_OP_BOUND_MS", "250"}}, 250, true},
      {{{"KIV_NET_BIND", "[::1]:9"}, {"KIV_NET_OP_BOUND_MS", "soon"}}, 10000, true},
      {{{"KIV_NET_BIND", "127.0.0.1:0"}, {"KIV_NET_MEMBERSHIP", "off"}}, 10000, false},
      {{{"KIV_NET_BIND", "127.0.0.1:0"}, {"KIV_NET_MEMBERSHIP", "on"}}, 10000, true},
  };
  for (const Case& c : cases) {
    auto s = host_settings_from_env(lookup(c.env));
    ASSERT_TRUE(s && *s) << c.env.at("KIV_NET_BIND");
    EXPECT_EQ((*s)->bind.to_string(), c.env.at("KIV_NET_BIND"));
    EXPECT_EQ(static_cast<uint64_t>((*s)->op_bound.count()), c.bound_ms);
    EXPECT_EQ((*s)->membership, c.membership);
  }
  // A bind value without a port fails the outer result, unlike an unset variable, so a bad address
  // is not taken for "no host".
  EXPECT_FALSE(host_settings_from_env(lookup({{"KIV_NET_BIND", "localhost"}})));
}

TEST(EndpointKey, CreatedOnceAndTheSameForEveryoneWhoRacesForIt) {
  testing::TempDir dir;
  // The "identity" directory does not exist yet, so the racing loads must also cope with creating
  // it.
  const auto path = dir.path() / "identity" / "endpoint-key";
  // Sized before the threads start: each racer writes its own element, so no lock is needed and no
  // reference moves.
  std::vector<std::string> ids(8);
  std::vector<std::thread> racers;
  for (auto& id : ids)
    racers.emplace_back([&] {
      auto key = load_endpoint_key(path);
      id = key ? key->public_id().to_hex() : key.error();
    });
  for (auto& t : racers)
    t.join();
  for (const auto& id : ids)
    EXPECT_EQ(id, ids[0]);
  // A failed load stores its error text as the id, and eight equal errors would pass the loop
  // above. The length check expects a real id: 32 bytes as 64 hex digits.
  EXPECT_EQ(ids[0].size(), 64u);
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  auto again = load_endpoint_key(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_id().to_hex(), ids[0]);
}

TEST(EndpointKey, AFileOfAnotherSizeIsAnError) {
  testing::TempDir dir;
  const auto path = dir.path() / "endpoint-key";
  // The temporary stream closes at the end of this statement, so the five bytes are on disk before
  // the load.
  std::ofstream(path) << "short";
  auto key = load_endpoint_key(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "endpoint key " + path.string() + ": expected 32 bytes, got 5");
}

// Each call makes a new key, so a fresh `key_hex()` in a test stands for a peer that no store
// knows.
std::string key_hex() {
  return proto::public_key_hex(proto::public_key_of(proto::generate_signing_key()));
}

store::RosterEntry member(std::string key, std::string subnet, std::string seen) {
  return store::RosterEntry{std::move(key), std::move(subnet), "", "",
                            std::nullopt,   std::move(seen),   1};
}

// Leaves one subnet, "home", at epoch 4 with a seed of all 1 bytes, one member and one tombstoned
// key. `own_key` is in neither roster list.
struct StoreMeshTest : ::testing::Test {
  void SetUp() override {
    store::SubnetStore subnets;
    std::array<uint8_t, store::kSeedBytes> seed{};
    seed.fill(1);
    ASSERT_TRUE(store::create_subnet(subnets, "home", seed, 4));
    ASSERT_TRUE(store::save_subnets(*store::lock_stores(), subnets));
    store::RosterStore roster;
    store::upsert_member(roster, member(friend_key, "home", "10"));
    store::add_tombstone(roster, "home", gone_key, "5");
    ASSERT_TRUE(store::save_roster(*store::lock_stores(), roster));
    // The hook loads what the callbacks consult.
    offered = (*backed.membership)();
  }

  // Declaration order matters: the temporary home must exist before anything touches the stores,
  // and `own_key` must be initialised before `backed` is built from it.
  testing::TempHome home;
  const std::string own_key = key_hex();
  const std::string friend_key = key_hex();
  const std::string gone_key = key_hex();
  StoreBackedMesh backed = store_backed_mesh(own_key);
  std::vector<SubnetSeed> offered;
};

TEST_F(StoreMeshTest, AdmissionAndTheRosterSentFollowTheStores) {
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "home");
  // The codes seen here: 0 admits a member, 1 refuses a tombstoned key, 2 refuses an unknown key
  // or a subnet that is not held.
  const AdmissionPolicy& admit = *backed.mesh.admission_policy;
  EXPECT_EQ(admit("home", friend_key), 0);
  EXPECT_EQ(admit("home", gone_key), 1);
  EXPECT_EQ(admit("home", key_hex()), 2);
  EXPECT_EQ(admit("lab", friend_key), 2);

  const json::Json own_addr = {{"id", own_key}, {"addrs", json::Json::array()}};
  RosterLists sent = (*backed.mesh.roster_provider)(SubnetSet{"home"}, own_addr);
  ASSERT_EQ(sent.second.size(), 1u);
  EXPECT_EQ(sent.second[0].pubkey_hex, gone_key);
  // The stored roster holds only the friend; the provider appends our own entry with the address
  // passed in.
  ASSERT_EQ(sent.first.size(), 2u);
  EXPECT_EQ(sent.first[0].pubkey_hex, friend_key);
  EXPECT_EQ(sent.first[1].pubkey_hex, own_key);
  EXPECT_EQ(sent.first[1].address, own_addr);
  RosterLists none = (*backed.mesh.roster_provider)(SubnetSet{"lab"}, own_addr);
  EXPECT_TRUE(none.first.empty() && none.second.empty());
}

TEST_F(StoreMeshTest, ReceivedRosterIsStoredButNeverOverOurOwnEntry) {
  store::RosterStore before = store::load_roster();
  const std::string newcomer = key_hex();
  RosterLists lists;
  // Our own entry looks newer ("30") and a tombstone names us too, yet both must be dropped: the
  // roster grows from one member to two, by the newcomer alone.
  lists.first = {member(newcomer, "home", "20"), member(own_key, "home", "30")};
  lists.second = {store::Tombstone{own_key, "home", "6"}};
  (*backed.mesh.roster_consumer)(std::move(lists));
  store::RosterStore after = store::load_roster();
  ASSERT_EQ(after.members.size(), before.members.size() + 1);
  EXPECT_EQ(after.members.back().pubkey_hex, newcomer);
  EXPECT_FALSE(store::is_tombstoned(after, "home", own_key));
}

TEST_F(StoreMeshTest, ACatchUpSeedOnlyRotatesASubnetHeldAtAnOlderEpoch) {
  const std::vector<uint8_t> newer(store::kSeedBytes, 2);
  const SeedConsumer& take = *backed.mesh.seed_consumer;
  take("lab", newer, 9);                                            // not held: never created
  take("home", newer, 4);                                           // not newer
  take("home", std::vector<uint8_t>(store::kSeedBytes - 1, 3), 5);  // not a seed
  // All three calls above must leave the store untouched, still at epoch 4.
  store::SubnetStore subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].epoch, 4u);

  // Epoch 5 is above the held 4 and the seed has full length, so this one rotates: the all-2 seed
  // becomes current and the all-1 seed is kept as the previous one.
  take("home", newer, 5);
  subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].epoch, 5u);
  EXPECT_EQ(subnets.subnets[0].seed_hex, proto::hex_lower(newer));
  ASSERT_TRUE(subnets.subnets[0].prev_seed_hex);
  EXPECT_EQ(*subnets.subnets[0].prev_seed_hex,
            proto::hex_lower(std::vector<uint8_t>(store::kSeedBytes, 1)));
}

}  // namespace
}  // namespace kiv::daemon
