// The "endpoint-input" request: input addressed to a session by its endpoint name.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/diag.h"
#include "base/record.h"
#include "base/strcat.h"
#include "base/text.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/inject.h"
#include "kiv-daemon/broker/input.h"
#include "kiv-daemon/ipc/msg.h"

namespace kiv::daemon {

HandlerResult handle_endpoint_input(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto decoded = rec::decode<EndpointInputReq>(req.payload);
  if (!decoded) return tl::unexpected("bad endpoint-input payload: " + decoded.error());
  const std::string& endpoint = decoded->endpoint;
  auto bytes = decode_b64(decoded->data_b64);
  if (!bytes) return tl::unexpected("bad endpoint-input base64: " + bytes.error());

  // The name as it may appear in a diagnostic line.
  const std::string shown = diag_text(endpoint);
  const bool tracing = wedge_trace_enabled();
  if (tracing) {
    diag_line(str_cat("WEDGE_TRACE inject ENTER endpoint=", shown,
                      " drain_appends=", drain_appends().load(std::memory_order_relaxed)));
  }

  // The first living session met that bears the name; when several share it, any one of them. A
  // session that ends before the bytes reach its queue is passed over for the next one.
  std::vector<uint64_t> passed_over;
  for (;;) {
    uint64_t sid = 0;
    std::shared_ptr<InputWriter> input;
    std::shared_ptr<TranslationBridge> bridge;
    bool found = false;
    {
      const auto asked = std::chrono::steady_clock::now();
      MutexLock lock(broker.sessions->mu);
      const auto held = std::chrono::steady_clock::now();
      for (const auto& [id, entry] : broker.sessions->entries) {
        if (entry.endpoint == endpoint && !session_ended(entry) &&
            std::find(passed_over.begin(), passed_over.end(), id) == passed_over.end()) {
          sid = id;
          input = entry.input;
          bridge = entry.translation;
          found = true;
          break;
        }
      }
      if (tracing) {
        const auto wait_us =
            std::chrono::duration_cast<std::chrono::microseconds>(held - asked).count();
        diag_line(str_cat("WEDGE_TRACE inject LOCK endpoint=", shown,
                          " sessions_lock_wait_us=", static_cast<uint64_t>(wait_us),
                          " sessions_n=", broker.sessions->entries.size(),
                          " endpoint_present=", found ? "true" : "false"));
      }
    }

    if (!found) {
      if (tracing) {
        diag_line(str_cat("WEDGE_TRACE inject ACK delivered=false endpoint=", shown,
                          " (None-branch: endpoint NOT resolved → registration/visibility race or "
                          "reaped)"));
      }
      send_envelope(conn, endpoint_injected_envelope(endpoint, false));
      return {};
    }

    // A live translation program takes it as text; the inject worker types what it answers. A
    // worker that has ended (the program faulted) refuses it.
    if (bridge && bridge->requests && !bridge->faulted->load(std::memory_order_relaxed)) {
      std::string text =
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (bridge->requests.try_send(std::move(text)) == TrySend::Sent) {
        diag_line(str_cat("ENDPOINT_INJECT:", shown, " (", bytes->size(),
                          " bytes → translation binary)"));
        send_envelope(conn, endpoint_injected_envelope(endpoint, true));
        return {};
      }
    }

    // No translation program takes it: typed directly. "delivered" means handed to the queue: a
    // full queue still drops the bytes.
    diag_line(str_cat("ENDPOINT_INJECT:", shown, " (", bytes->size(),
                      " bytes, idle-direct — activity not yet gated)"));
    if (input->offer(std::move(*bytes)) == TrySend::Closed) {
      passed_over.push_back(sid);
      continue;
    }
    send_envelope(conn, endpoint_injected_envelope(endpoint, true));
    return {};
  }
}

}  // namespace kiv::daemon
