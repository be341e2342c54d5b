/*
 * Derives key material by running GnuTLS's extract step and feeding its result to the expand step.
 * The intermediate key lives only in a local array, and a GnuTLS failure gives nothing.
 */
#include "kiv-net/net/hkdf.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <array>

namespace kiv::net {

namespace {
constexpr size_t kHashLen = 32;

gnutls_datum_t datum(std::span<const uint8_t> bytes) {
  // GnuTLS takes non-const pointers but does not write through them.
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()),
                        static_cast<unsigned>(bytes.size())};
}
}  // namespace

std::optional<std::vector<uint8_t>> hkdf_sha256(std::span<const uint8_t> salt,
                                                std::span<const uint8_t> ikm,
                                                std::span<const uint8_t> info, size_t length) {
  if (length > 255 * kHashLen) return std::nullopt;
  // Declared outside the `if` because `salt` may point at it until extract has run.
  const std::array<uint8_t, kHashLen> zeros{};
  if (salt.empty()) salt = zeros;
  std::array<uint8_t, kHashLen> prk{};
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t salt_d = datum(salt);
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_d, prk.data()) < 0) return std::nullopt;
  std::vector<uint8_t> out(length);
  gnutls_datum_t prk_d = datum(prk);
  gnutls_datum_t info_d = datum(info);
  // A zero length skips expand and yields an empty vector, which is distinct from the nullopt of a
  // failure.
  int rc =
      length == 0 ? 0 : gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), length);
  // Wiped before `rc` is looked at, so the failure path clears it too.
  sodium_memzero(prk.data(), prk.size());
  if (rc < 0) return std::nullopt;
  return out;
}

}  // namespace kiv::net
