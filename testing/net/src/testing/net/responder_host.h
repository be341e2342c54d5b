// Test support: a pairing responder on a QUIC endpoint of its own (loopback), running one
// scripted exchange per connection, in order, and recording what each saw.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv-net/net/pairing/meet.h"
#include "platform/async/runtime.h"
#include "platform/quic/endpoint.h"
#include "testing/net/pair_responder.h"

namespace kiv::net::test {

namespace quic = platform::quic;
using platform::Task;

// Each call generates a new secret, so every endpoint has its own identity. A failed bind throws,
// because a helper that returns a value cannot use ASSERT.
inline quic::Endpoint bind_endpoint(platform::Runtime& rt, std::vector<std::string> accept = {},
                                    std::shared_ptr<quic::Discovery> discovery = nullptr) {
  quic::EndpointOptions o;
  o.accept_alpns = std::move(accept);
  o.discovery = std::move(discovery);
  auto ep = quic::Endpoint::bind(rt, quic::EndpointSecret::generate(), o);
  if (!ep) throw std::runtime_error(ep.error().message);
  return *ep;
}

// Expects the id's bytes to form a valid public key; there is no error path for the caller.
inline proto::PublicKey key_of(const quic::EndpointId& id) {
  return proto::public_key_from_bytes(id.bytes()).value();
}

// Runs `script` as the responder on the first stream the joining side opens on `conn`, an
// accepted connection of `ep`; what it saw, or nothing when no stream came.
inline Task<std::optional<ResponderSeen>> respond_on(quic::Endpoint ep, quic::Connection conn,
                                                     ResponderScript script) {
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::nullopt;
  // The script takes both halves by reference, so they are kept in this coroutine's frame, and the
  // co_await below holds that frame until the script ends.
  auto send = byte_sender(std::move(bi->send));
  auto recv = byte_receiver(std::move(bi->recv));
  co_return co_await run_scripted_responder(*send, *recv, key_of(ep.id()), key_of(conn.remote_id()),
                                            std::move(script));
}

// A responder endpoint on PAIR_ALPN.
class ResponderHost {
 public:
  // The scripts are queued before serve is spawned, so the first connection already finds its own.
  ResponderHost(platform::Runtime& rt, std::vector<ResponderScript> scripts)
      : ep_(bind_endpoint(rt, {std::string(PAIR_ALPN)})), st_(std::make_shared<State>()) {
    for (auto& s : scripts)
      st_->scripts.push_back(std::move(s));
    platform::spawn(rt, serve(ep_, st_));
  }
  quic::EndpointAddr addr() const { return ep_.addr(); }
  std::string key_hex() const { return ep_.id().to_hex(); }
  // Returns a copy taken under the lock. The entries stand in the order in which exchanges ended,
  // which can differ from the order of connections.
  std::vector<ResponderSeen> seen() {
    std::lock_guard lk(st_->mu);
    return st_->seen;
  }
  // Also counts connections that opened no stream, so it can exceed the number of entries in
  // seen().
  int connections() {
    std::lock_guard lk(st_->mu);
    return st_->connections;
  }

 private:
  // Shared with the coroutines, which hold their own references and may outlive the host. The
  // mutex guards all the other fields.
  struct State {
    std::mutex mu;
    std::deque<ResponderScript> scripts;
    std::vector<ResponderSeen> seen;
    int connections = 0;
  };

  static Task<void> one(quic::Endpoint ep, quic::Connection conn, ResponderScript script,
                        std::shared_ptr<State> st) {
    std::optional<ResponderSeen> seen = co_await respond_on(ep, conn, std::move(script));
    if (!seen) co_return;
    {
      // Recorded before the wait for the close, so a test can read the result while the connection
      // is still open. The inner scope releases the lock before that co_await.
      std::lock_guard lk(st->mu);
      st->seen.push_back(std::move(*seen));
    }
    (void)co_await conn.closed();
  }

  static Task<void> serve(quic::Endpoint ep, std::shared_ptr<State> st) {
    for (;;) {
      auto conn = co_await ep.accept();
      if (!conn) co_return;
      // Stays a default script, a normal responder, once the queue is empty: with two scripts, the
      // third connection gets this one.
      ResponderScript script;
      {
        std::lock_guard lk(st->mu);
        ++st->connections;
        if (!st->scripts.empty()) {
          script = std::move(st->scripts.front());
          st->scripts.pop_front();
        }
      }
      // Scripts are handed out in accept order, but the exchanges run as separate coroutines and
      // may overlap.
      platform::spawn(co_await asio::this_coro::executor, one(ep, *conn, std::move(script), st));
    }
  }

  quic::Endpoint ep_;
  std::shared_ptr<State> st_;
};

}  // namespace kiv::net::test
