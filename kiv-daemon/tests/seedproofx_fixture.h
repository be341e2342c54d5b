// Helpers of the seed-proof exchange tests: seeds and parameters, a recorder of what a side's mesh
// callbacks saw, and the runners of one machine or two over the async kit's in-memory pipe.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kiv-daemon/network/seedproofx.h"
#include "kiv-net/net/mesh/fields.h"
#include "platform/async/task_set.h"

namespace kiv::daemon::seedproof_test {

using platform::PipeEnd;
using platform::Runtime;
using platform::TaskSet;

inline proto::KeyBytes key_of(uint8_t fill) {
  proto::KeyBytes k;
  k.fill(fill);
  return k;
}

inline std::vector<uint8_t> seed_bytes(uint8_t fill) {
  return std::vector<uint8_t>(20, fill);
}

inline SubnetSeed subnet(std::string name, uint8_t fill, uint64_t epoch,
                  std::optional<std::pair<uint8_t, uint64_t>> prev = std::nullopt) {
  SubnetSeed s;
  s.name = std::move(name);
  s.seed = SeedBytes(seed_bytes(fill));
  s.epoch = epoch;
  if (prev) s.previous = PreviousSeed{SeedBytes(seed_bytes(prev->first)), prev->second};
  return s;
}

template <class... S>
std::vector<SubnetSeed> seeds(S&&... s) {
  std::vector<SubnetSeed> out;
  (out.push_back(std::forward<S>(s)), ...);
  return out;
}

// What a side's mesh callbacks saw.
struct Recorder {
  uint8_t cls = 0;
  RosterLists to_send;
  std::vector<RosterLists> rosters;
  std::vector<std::tuple<std::string, std::vector<uint8_t>, uint64_t>> seeds;
  std::vector<std::string> policy_subnets;
  SubnetSet provider_saw;
  bool provider_called = false;

  MeshState state() {
    return make_mesh_state(
        [this](const SubnetSet& verified, const json::Json&) {
          provider_called = true;
          provider_saw = verified;
          return to_send;
        },
        [this](RosterLists lists) { rosters.push_back(std::move(lists)); },
        [this](const std::string& subnet, const std::string& peer_hex) {
          EXPECT_EQ(peer_hex.size(), 64u);
          policy_subnets.push_back(subnet);
          return cls;
        },
        [this](const std::string& subnet, std::span<const uint8_t> seed, uint64_t epoch) {
          this->seeds.emplace_back(subnet, std::vector<uint8_t>(seed.begin(), seed.end()), epoch);
        });
  }
};

inline SeedProofParams params(SeedProofRole role, std::vector<SubnetSeed> s, Recorder* mesh = nullptr) {
  SeedProofParams p;
  p.role = role;
  p.own_key = key_of(role == SeedProofRole::Dialer ? 0xd1 : 0xac);
  p.peer_key = key_of(role == SeedProofRole::Dialer ? 0xac : 0xd1);
  p.seeds = std::move(s);
  if (mesh) p.mesh = mesh->state();
  p.own_addr = json::Json::object();
  return p;
}

struct Results {
  std::optional<SubnetSet> dialer;
  std::optional<SubnetSet> acceptor;
};

// Runs one machine on one pipe end; when it ends its end is dropped, as a dial drops the
// connection, so the other side never waits for a frame that cannot come.
inline Task<void> run_side(SeedProofParams p, PipeEnd end, std::optional<SubnetSet>* out) {
  SeedProofMachine m(std::move(p));
  *out = co_await run_seed_proof(m, end.writer, end.reader);
  (void)end.writer.shutdown();
}

inline Results run_pair(SeedProofParams d, SeedProofParams a) {
  Runtime rt;
  Results r;
  platform::block_on(rt, [](SeedProofParams d, SeedProofParams a, Results* r) -> Task<void> {
    auto [x, y] = platform::duplex(1 << 20);
    TaskSet<void> set(co_await asio::this_coro::executor);
    set.spawn(run_side(std::move(d), std::move(x), &r->dialer));
    set.spawn(run_side(std::move(a), std::move(y), &r->acceptor));
    for (;;) {
      auto next = co_await set.join_next();
      if (!next) break;
    }
  }(std::move(d), std::move(a), &r));
  return r;
}

}  // namespace kiv::daemon::seedproof_test
