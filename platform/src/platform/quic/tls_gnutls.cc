/*
 * Sets up GnuTLS for QUIC connections whose two sides identify themselves by raw Ed25519 keys
 * instead of certificates. A TlsIdentity loads one endpoint's key into credentials, and client and
 * server sessions are then made from them. During the handshake verify_peer reads the other side's
 * key, compares it with the expected id if there is one, and leaves the peer's id or the reason
 * for refusal in the session's TlsLink. The identity and the link must both outlive the sessions,
 * which keep pointers to them.
 */
#include "platform/quic/detail/tls_gnutls.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <span>

#include "base/strcat.h"

namespace kiv::platform::quic::detail {

namespace {

// TLS 1.3 only, Ed25519 signatures only, raw public keys on both sides.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

IoError tls_error(std::string_view what, int rv) {
  return IoError(IoErrorKind::Other, str_cat("tls ", what, ": ", gnutls_strerror(rv)));
}

// Reads the Ed25519 key the peer presented and checks it against the pin.
int verify_peer(gnutls_session_t session) {
  // new_session stored the address of link->ref, and the cast treats it as the link itself, so ref
  // has to stay at the very start of TlsLink.
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  if (link == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  auto refuse = [&](std::string why) {
    // GnuTLS carries nothing but the error code out of the handshake, so the readable reason is
    // kept in the link.
    link->failure = std::move(why);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return refuse("the peer presented no raw public key");
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return refuse("the peer presented no key");
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return refuse("out of memory");
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{nullptr, 0};
  int rv = gnutls_pubkey_import(key, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv >= 0) rv = gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0);
  // Released before rv is tested, so that success and failure both free it. x is a separate
  // allocation and stays valid until gnutls_free below.
  gnutls_pubkey_deinit(key);
  if (rv < 0) return refuse(str_cat("unreadable peer key: ", gnutls_strerror(rv)));
  std::optional<EndpointId> id;
  // The curve is tested before the bytes, since a key of another curve could also be 32 bytes
  // long. from_bytes copies them, so x can be freed before id is used.
  if (curve == GNUTLS_ECC_CURVE_ED25519) {
    auto parsed = EndpointId::from_bytes(std::span<const uint8_t>(x.data, x.size));
    if (parsed) id = *parsed;
  }
  gnutls_free(x.data);
  if (!id) return refuse("the peer's key is not an Ed25519 key");
  // Without an expected id any Ed25519 key is accepted, and the caller learns from link->peer who
  // connected.
  if (link->expected && *link->expected != *id)
    return refuse(str_cat("peer key ", id->short_hex(), "… does not match the dialed id ",
                          link->expected->short_hex(), "…"));
  link->peer = *id;
  return 0;
}

}  // namespace

IoResult<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const EndpointSecret& secret,
                                                           const EndpointId& id) {
  // Owned from the start, so the error returns below free the credentials through the destructor.
  std::unique_ptr<TlsIdentity> t(new TlsIdentity());
  int rv = gnutls_certificate_allocate_credentials(&t->cred_);
  if (rv < 0) return tl::unexpected(tls_error("credentials", rv));

  // The id must be the public key of this secret, as public_id() gives it. The const_casts are
  // there because gnutls_datum_t has no const form.
  gnutls_datum_t pub{const_cast<unsigned char*>(id.bytes().data()),
                     static_cast<unsigned>(id.bytes().size())};
  gnutls_datum_t seed{const_cast<unsigned char*>(secret.seed().data()),
                      static_cast<unsigned>(secret.seed().size())};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  // Each later step runs only while rv is not negative, so the first failure falls through to the
  // clean-up with its code intact.
  rv = gnutls_privkey_init(&priv);
  // The public key must be given too: GnuTLS crashes deriving it for Ed25519.
  if (rv >= 0)
    rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  if (rv >= 0) rv = gnutls_pubkey_init(&pubkey);
  if (rv >= 0) rv = gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr);
  gnutls_pcert_st pcert{};
  if (rv >= 0) {
    rv = gnutls_pcert_import_rawpk(&pcert, pubkey, 0);  // pcert owns pubkey from here
    if (rv >= 0) pubkey = nullptr;
  }
  if (rv >= 0) {
    // The credentials own the key and the certificate from here.
    rv = gnutls_certificate_set_key(t->cred_, nullptr, 0, &pcert, 1, priv);
    if (rv >= 0) priv = nullptr;
  }
  // A pointer is set to null once its ownership has passed on, so these two lines free just what
  // is still held here.
  if (pubkey != nullptr) gnutls_pubkey_deinit(pubkey);
  if (priv != nullptr) gnutls_privkey_deinit(priv);
  if (rv < 0) return tl::unexpected(tls_error("key", rv));
  // Installed on the credentials, so it applies to client and server sessions alike.
  gnutls_certificate_set_verify_function(t->cred_, verify_peer);
  return t;
}

TlsIdentity::~TlsIdentity() {
  // cred_ can still be null when create failed at the allocation.
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

namespace {
IoResult<gnutls_session_t> new_session(bool server, gnutls_certificate_credentials_t cred,
                                       TlsLink* link, const std::vector<std::string>& alpns) {
  gnutls_session_t s = nullptr;
  // Raw public keys must be enabled here as well as in the priority string. QUIC does not use
  // TLS's EndOfEarlyData message, hence the last flag.
  int rv = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                               GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return tl::unexpected(tls_error("init", rv));
  // From here on the session exists, so error returns go through fail, which frees it.
  auto fail = [&](std::string_view what, int code) {
    gnutls_deinit(s);
    return tl::unexpected(tls_error(what, code));
  };
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("quic set-up", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return fail("priority", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) < 0)
    return fail("credentials", rv);
  // A server does not ask for the client's key by default; with REQUIRE, a client that sends none
  // fails the handshake.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  // MANDATORY makes the handshake fail when the sides share no protocol. With an empty list
  // nothing is set and no such check takes place.
  if (!protos.empty()) {
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail("alpn", rv);
  }
  // ngtcp2's GnuTLS callbacks find the connection through this pointer, so it must be the address
  // of ref.
  gnutls_session_set_ptr(s, &link->ref);
  return s;
}
}  // namespace

IoResult<gnutls_session_t> TlsIdentity::client_session(TlsLink* link, const std::string& alpn) {
  return new_session(false, cred_, link, {alpn});
}

IoResult<gnutls_session_t> TlsIdentity::server_session(TlsLink* link,
                                                       const std::vector<std::string>& alpns) {
  return new_session(true, cred_, link, alpns);
}

std::string negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  // Gives an empty string when no protocol has been selected, which is also the case before the
  // handshake gets that far.
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || proto.data == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace kiv::platform::quic::detail
