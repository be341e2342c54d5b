// The ngtcp2 callbacks and settings of a connection. Private to the platform library.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/quic/endpoint.h"

namespace kiv::platform::quic::detail {

// The callbacks of a server or client connection; user_data is its ConnCore.
ngtcp2_callbacks make_callbacks(bool server);
// The settings and transport parameters of a new connection under `o`.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const EndpointOptions& o);
// The ngtcp2 connection behind a TLS session's conn_ref (the ConnCore's).
ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref);

}  // namespace kiv::platform::quic::detail
