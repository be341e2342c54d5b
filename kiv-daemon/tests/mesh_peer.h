// A mesh peer for the network host's tests: a QUIC endpoint of its own (own runtime, loopback)
// that accepts mesh connections, optionally runs the seed proof as the accepting side (closing
// the connection of a dialer that fails it), records the bytes of every stream the dialer opens,
// and opens streams towards the dialer on request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv-daemon/network/seedproofx.h"
#include "kiv-net/net/endpoint.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"

namespace kiv::daemon {

class MeshPeer {
 public:
  struct Options {
    // With a seed list, every accepted connection must pass the seed proof first.
    std::optional<std::vector<SubnetSeed>> prove;
    std::optional<MeshState> mesh;
    // Streams the dialer opens are not read until release_reads().
    bool hold_reads = false;
  };

  MeshPeer() : MeshPeer(Options{}) {}
  explicit MeshPeer(Options options)
      : options_(std::move(options)), rt_(std::make_unique<platform::Runtime>()) {
    quic::EndpointOptions o;
    o.accept_alpns = {std::string(net::MESH_ALPN)};
    o.handshake_timeout = std::chrono::milliseconds(5000);
    auto ep = quic::Endpoint::bind(*rt_, quic::EndpointSecret::generate(), std::move(o));
    if (!ep) throw std::runtime_error(ep.error().message);
    endpoint_ = *ep;
    own_key_ = net::local_public_key(endpoint_);
    platform::spawn(*rt_, accept_loop(endpoint_, this));
  }
  // Handles of the peer's runtime must go while it still exists: the connections kept here and
  // the endpoint first, then the runtime (which ends the tasks and their handles).
  ~MeshPeer() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      conns_.clear();
    }
    held_.clear();
    endpoint_.close();
    endpoint_ = quic::Endpoint();
    rt_.reset();
  }

  quic::EndpointAddr addr() const { return endpoint_.addr(); }
  std::string id_hex() const { return endpoint_.id().to_hex(); }

  // Waits (up to a deadline) until `pred` holds over the peer's state.
  bool wait(const std::function<bool()>& pred,
            std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  size_t members() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  size_t refused() {
    std::lock_guard lk(mu_);
    return refused_;
  }
  size_t ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // The bytes of every finished stream the dialer opened, in the order they finished.
  std::vector<std::string> streams() {
    std::lock_guard lk(mu_);
    return streams_;
  }
  bool wait_streams(size_t n) {
    return wait([&] { return streams_.size() >= n; });
  }
  // The read errors of streams that ended abnormally, in the order they ended.
  std::vector<std::string> read_errors() {
    std::lock_guard lk(mu_);
    return read_errors_;
  }
  void release_reads() {
    note([&] { released_ = true; });
    release_->notify_one();
  }

  // Closes every connection the peer holds.
  void close_all() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
      c.close(0, "bye");
  }

  // Opens a stream on the first connection and sends `data` in writes of `piece` bytes, then
  // finishes it.
  bool send_stream(std::vector<uint8_t> data, size_t piece = 65536) {
    quic::Connection conn;
    {
      std::lock_guard lk(mu_);
      if (conns_.empty()) return false;
      conn = conns_.front();
    }
    return platform::block_on(
        *rt_, [](quic::Connection conn, std::vector<uint8_t> data, size_t piece) -> Task<bool> {
          auto bi = co_await conn.open_bi();
          if (!bi) co_return false;
          for (size_t at = 0; at < data.size(); at += piece) {
            std::span<const uint8_t> part(data.data() + at, std::min(piece, data.size() - at));
            auto wrote = co_await bi->send.write_all(part);
            if (!wrote) co_return false;
          }
          co_return bi->send.finish().has_value();
        }(std::move(conn), std::move(data), piece));
  }

  // Opens `count` streams on the first connection, one after another (waiting for the dialer's
  // credit when its limit is reached), and sends `data` on each and finishes it. False when a
  // step fails or all of it takes longer than `limit`.
  bool send_streams(size_t count, std::vector<uint8_t> data,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    quic::Connection conn;
    {
      std::lock_guard lk(mu_);
      if (conns_.empty()) return false;
      conn = conns_.front();
    }
    auto all = [](quic::Connection conn, std::vector<uint8_t> data, size_t count) -> Task<bool> {
      for (size_t i = 0; i < count; ++i) {
        auto bi = co_await conn.open_bi();
        if (!bi) co_return false;
        auto wrote = co_await bi->send.write_all(data);
        if (!wrote || !bi->send.finish()) co_return false;
      }
      co_return true;
    };
    auto r = platform::block_on(
        *rt_, platform::with_timeout(limit, all(std::move(conn), std::move(data), count)));
    return r && *r;
  }

  // Opens up to `count` more streams on the first connection, each sent `data` and kept open (held)
  // until finish_held. Each open waits at most `wait` for the dialer's credit: with zero, it takes
  // only credit there is already. Returns how many streams it opened.
  size_t open_held(size_t count, std::vector<uint8_t> data, std::chrono::milliseconds wait) {
    quic::Connection conn;
    {
      std::lock_guard lk(mu_);
      if (conns_.empty()) return 0;
      conn = conns_.front();
    }
    auto open = [](quic::Connection conn, std::vector<uint8_t> data, size_t count,
                   std::chrono::milliseconds wait, MeshPeer* self) -> Task<size_t> {
      size_t opened = 0;
      for (; opened < count; ++opened) {
        auto bi = co_await platform::with_timeout(wait, conn.open_bi());
        if (!bi || !*bi) break;
        auto wrote = co_await (*bi)->send.write_all(data);
        if (!wrote) break;
        self->held_.push_back(std::move(**bi));
      }
      co_return opened;
    };
    return platform::block_on(*rt_, open(std::move(conn), std::move(data), count, wait, this));
  }

  // Finishes the send side of the `i`th held stream.
  bool finish_held(size_t i) {
    return platform::block_on(*rt_, [](MeshPeer* self, size_t i) -> Task<bool> {
      co_return i < self->held_.size() && self->held_[i].send.finish().has_value();
    }(this, i));
  }

 private:
  static Task<void> accept_loop(quic::Endpoint ep, MeshPeer* self) {
    for (;;) {
      auto conn = co_await ep.accept();
      if (!conn) co_return;
      platform::spawn(co_await asio::this_coro::executor, serve(std::move(*conn), self));
    }
  }

  static Task<void> serve(quic::Connection conn, MeshPeer* self) {
    if (self->options_.prove) {
      std::vector<SubnetSeed> seeds;
      for (const SubnetSeed& s : *self->options_.prove)
        seeds.push_back(s.clone());
      auto verified =
          co_await seed_proof_exchange(conn, *self->own_key_, SeedProofRole::Acceptor,
                                       std::move(seeds), self->options_.mesh, json::Json());
      if (!verified) {
        conn.close(0, "not a member");
        self->note([&] { ++self->refused_; });
        co_await conn.closed();
        self->note([&] { ++self->ended_; });
        co_return;
      }
    }
    self->note([&] {
      if (!self->closing_) self->conns_.push_back(conn);
    });
    auto ex = co_await asio::this_coro::executor;
    platform::spawn(ex, [](quic::Connection conn, MeshPeer* self) -> Task<void> {
      co_await conn.closed();
      self->note([&] { ++self->ended_; });
    }(conn, self));
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      platform::spawn(ex, read_stream(std::move(*bi), self));
    }
  }

  static Task<void> read_stream(quic::BiStream bi, MeshPeer* self) {
    if (self->options_.hold_reads) {
      for (;;) {
        bool released = false;
        self->note([&] { released = self->released_; });
        if (released) break;
        co_await self->release_->notified();
      }
      self->release_->notify_one();  // on to the next held stream
    }
    std::string got;
    std::optional<std::string> error;
    for (;;) {
      auto chunk = co_await bi.recv.read_chunk(65536);
      if (!chunk) error = chunk.error().message;
      if (!chunk || !*chunk) break;
      got.append((*chunk)->begin(), (*chunk)->end());
    }
    self->note([&] {
      self->streams_.push_back(std::move(got));
      if (error) self->read_errors_.push_back(*error);
    });
  }

  template <class F>
  void note(F&& f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }

  Options options_;
  std::optional<proto::PublicKey> own_key_;
  // Recursive: wait()'s predicates read the peer's state through its accessors.
  std::recursive_mutex mu_;
  bool closing_ = false;
  std::condition_variable_any cv_;
  std::vector<quic::Connection> conns_;
  size_t refused_ = 0;
  size_t ended_ = 0;
  std::vector<std::string> streams_;
  std::vector<std::string> read_errors_;
  // Touched only by tasks a caller blocks on, and by the destructor.
  std::vector<quic::BiStream> held_;
  bool released_ = false;
  std::shared_ptr<platform::Notify> release_ = std::make_shared<platform::Notify>();
  quic::Endpoint endpoint_;
  std::unique_ptr<platform::Runtime> rt_;  // last: its tasks use everything above
};

}  // namespace kiv::daemon
