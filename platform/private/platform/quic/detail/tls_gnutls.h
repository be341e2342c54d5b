// TLS 1.3 for the QUIC layer, on GnuTLS: both sides present their Ed25519 key as a raw public key
// (RFC 7250), and the verify step pins it (a dialer to the id it dialed; an acceptor records
// whichever key the client proved). Internal to the QUIC layer.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "platform/quic/endpoint_id.h"

namespace kiv::platform::quic::detail {

// What the TLS session of one connection points at. `ref` must stay the first member: the ngtcp2
// crypto helper reads the session's pointer as an ngtcp2_crypto_conn_ref.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  std::optional<EndpointId> expected;  // the dialed id (client side)
  std::optional<EndpointId> peer;      // the key the peer proved, once verified
  std::string failure;                 // why verification refused the peer
};

// An endpoint's credentials: its key pair, shared by all of its sessions.
class TlsIdentity {
 public:
  static IoResult<std::unique_ptr<TlsIdentity>> create(const EndpointSecret& secret,
                                                       const EndpointId& id);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // A client session offering `alpn`, or a server session accepting `alpns`. The session's
  // pointer is set to `link`; the caller frees the session with gnutls_deinit.
  IoResult<gnutls_session_t> client_session(TlsLink* link, const std::string& alpn);
  IoResult<gnutls_session_t> server_session(TlsLink* link, const std::vector<std::string>& alpns);

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The ALPN the session agreed on ("" when none).
std::string negotiated_alpn(gnutls_session_t session);

}  // namespace kiv::platform::quic::detail
