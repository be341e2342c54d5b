/*
 * Offers fresh random bytes to a read-or-create call and builds the key from whatever that call
 * returns, so a first start and a later one take the same path.
 */
#include "kiv-daemon/network/endpoint_key.h"

#include <span>

#include "base/strcat.h"
#include "kiv-proto/crypto.h"
#include "kiv-store/atomic.h"
#include "kiv-store/perch.h"

namespace kiv::daemon {

std::filesystem::path endpoint_key_path() {
  return store::identity_dir() / "endpoint-key";
}

tl::expected<platform::quic::EndpointSecret, std::string> load_endpoint_key(
    const std::filesystem::path& path) {
  using platform::quic::EndpointSecret;
  // Drawn on every call; when the file already exists these bytes go unused.
  proto::Secret<EndpointSecret::kSize> fresh;
  proto::random_bytes(fresh.mut());
  const auto* raw = reinterpret_cast<const char*>(fresh.bytes().data());
  IoResult<std::string> held =
      store::read_or_create_secret_file(path, std::string_view(raw, fresh.bytes().size()));
  if (!held)
    return tl::unexpected(str_cat("endpoint key ", path.string(), ": ", held.error().message));
  // The span covers the string's own buffer, so the wipe below clears the bytes that were read and
  // not a copy.
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(held->data()), held->size());
  tl::expected<EndpointSecret, std::string> key =
      bytes.size() == EndpointSecret::kSize
          ? EndpointSecret::from_seed(bytes)
          : tl::unexpected(
                str_cat("expected ", EndpointSecret::kSize, " bytes, got ", bytes.size()));
  // This must follow from_seed, which reads the bytes, and precede both returns, so that a key of
  // the wrong length is cleared too.
  proto::wipe(bytes);
  if (!key) return tl::unexpected(str_cat("endpoint key ", path.string(), ": ", key.error()));
  return key;
}

}  // namespace kiv::daemon
