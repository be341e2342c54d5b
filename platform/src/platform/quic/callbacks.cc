/*
 * Connects ngtcp2's events to the state of a connection, its streams and its endpoint. ConnCore
 * calls fill_settings and make_callbacks while it creates its ngtcp2 connection and passes itself
 * as user_data. ngtcp2 then runs the handlers from inside calls such as ngtcp2_conn_read_pkt. They
 * route connection IDs, buffer received bytes, free acknowledged ones and wake waiting coroutines
 * or threads while holding the connection's mu. Receive credit for buffered data is not returned
 * on arrival but later, through ConnCore::consumed.
 */
#include "platform/quic/detail/callbacks.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "platform/quic/detail/endpoint_core.h"

namespace kiv::platform::quic::detail {

// ngtcp2 callbacks. user_data is the ConnCore; they record and wake, and never write packets.

ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref) {
  // conn is read at call time, so the ref can be given to the TLS session before the ngtcp2
  // connection exists.
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

namespace {

ConnCore* core_of(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  rand_bytes(dest, len);
}

// Each new ID goes both into the endpoint's by_cid, which maps it to this connection, and into
// cids, from which die() later erases the routes. The map holds a weak pointer, so a route does
// not keep the connection alive.
int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore* c = core_of(ud);
  rand_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  rand_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto e = c->ep.lock()) {
    std::string key = cid_key(cid->data, cid->datalen);
    e->by_cid[key] = c->weak_from_this();
    c->cids.push_back(std::move(key));
  }
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore* c = core_of(ud);
  std::string key = cid_key(cid->data, cid->datalen);
  if (auto e = c->ep.lock()) e->by_cid.erase(key);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnCore* c = core_of(ud);
  // A failure here makes ngtcp2_conn_read_pkt return an error, and on_datagram then closes the
  // connection.
  if (!c->link.peer) return NGTCP2_ERR_CALLBACK_FAILURE;  // verification always sets it
  // From here on close_app can send a real application close, and enter_closing lingers instead of
  // dying at once.
  c->handshake_done = true;
  c->state = ConnCore::State::Open;
  c->remote_id = *c->link.peer;
  c->alpn = negotiated_alpn(c->tls);
  {
    // This lock ends before the endpoint's mutex is taken below, so the two are not held together
    // here.
    std::unique_lock lk(c->mu);
    c->handshake_waiters.wake_all();
  }
  if (c->server) {
    // Offered to accept() only now that the client has proven its key.
    if (auto e = c->ep.lock()) {
      std::unique_lock lk(e->mu);
      if (!e->accept_closed) {
        e->accepted.push_back(c->shared_from_this());
        e->accept_waiters.wake_one();
      }
    }
  }
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) {
    // Bytes for an unknown stream still used up connection window. Without this the window would
    // shrink for good.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  StreamCore& s = *it->second;
  if (s.recv_stopped || s.reset_by_peer) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  std::unique_lock lk(c->mu);
  if (datalen > 0) {
    // Packets are appended to blocks of 64 KiB, not allocated one by one.
    if (s.rbuf.empty() || s.rbuf.back().capacity() - s.rbuf.back().size() < datalen) {
      // A piece is never split, and appending never reallocates a block. With capacity 65536 and
      // 65000 bytes used, 536 are left, so a 1200-byte piece starts a new block.
      s.rbuf.emplace_back();
      s.rbuf.back().reserve(std::max<size_t>(datalen, 65536));
    }
    s.rbuf.back().insert(s.rbuf.back().end(), data, data + datalen);
    s.rbytes += datalen;
  }
  // The end of the stream can arrive without data, so it is checked outside the length test.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  s.readers.wake_all();
  return 0;
}

int cb_acked_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                         void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  StreamCore& s = *it->second;
  std::unique_lock lk(c->mu);
  s.acked = std::max(s.acked, offset + datalen);
  // ngtcp2 may resend from these chunks, so one is freed only when wholly acknowledged. With
  // chunks of 1000 and 500 bytes from base 0 and acked at 1200, the first goes, the base becomes
  // 1000, and the second stays because 1500 > 1200.
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  s.writers.wake_all();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, int64_t stream_id, void* ud) {
  ConnCore* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;  // no unidirectional credit is ever given
  auto s = c->add_stream(stream_id, false);
  std::unique_lock lk(c->mu);
  c->incoming.push_back(std::move(s));
  c->accept_waiters.wake_one();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  // This copy keeps the stream alive after it leaves the map.
  std::shared_ptr<StreamCore> s = it->second;
  c->streams.erase(it);
  {
    std::unique_lock lk(c->mu);
    s->closed = true;
    // ngtcp2 has forgotten the stream and its unacknowledged data: the bytes can go.
    s->chunks.clear();
    s->chunks_base = s->written;
    s->readers.wake_all();
    s->writers.wake_all();
  }
  // Must follow closed = true, which maybe_return_credit tests before giving a peer-opened
  // stream's slot back.
  c->maybe_return_credit(*s);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* ud,
                    void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  StreamCore& s = *it->second;
  std::unique_lock lk(c->mu);
  // Once the application has read to the end, a late reset changes nothing.
  if (!s.fin_read) {
    s.reset_by_peer = app_error_code;
    // The bytes already buffered were counted against the window; hand them back.
    uint64_t dropped = s.rbytes;
    s.rbuf.clear();
    s.rfront = 0;
    s.rbytes = 0;
    s.readers.wake_all();
    lk.unlock();
    if (dropped > 0) c->consumed(s, dropped);
  }
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  ConnCore* c = core_of(ud);
  std::unique_lock lk(c->mu);
  ++c->open_credit_epoch;
  c->open_waiters.wake_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* ud, void*) {
  ConnCore* c = core_of(ud);
  auto it = c->streams.find(stream_id);
  // More stream window may unblock pending data, so the stream is only queued; on_datagram
  // schedules the write after ngtcp2 returns.
  if (it != c->streams.end()) c->queue_stream(it->second);
  return 0;
}

}  // namespace

// The two roles differ only in how the handshake starts; a client must also handle Retry. Entries
// not set stay null.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  return cb;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const EndpointOptions& o) {
  // The defaults overwrite the whole struct, so they must come before the assignments.
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kMaxPacket;
  // ngtcp2 counts in nanoseconds: a count of 10000 becomes 10,000,000,000.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(o.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // These caps equal the initial windows set below, so automatic window tuning has no room to grow
  // them.
  settings.max_window = kConnWindow;
  settings.max_stream_window = kStreamWindow;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = o.max_peer_streams;
  params.initial_max_streams_uni = 0;
  // Local means streams this side opens, remote those the peer opens; both get the same window.
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(o.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;
  params.disable_active_migration = 1;
}

}  // namespace kiv::platform::quic::detail
