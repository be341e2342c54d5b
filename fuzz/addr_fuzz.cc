// Arbitrary text as a socket address, a relay URL, and an endpoint address file as discovery
// reads it. Whatever parses must write out as text that parses to the same value, and that
// text must be a fixed point (written again, it is the same).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/quic/endpoint_addr.h"
#include "platform/quic/endpoint_addr_json.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::platform::quic;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = SocketAddress::parse(text)) {
    auto written = a->to_string();
    auto back = SocketAddress::parse(written);
    check(back && *back == *a && back->to_string() == written);
  }
  if (auto r = RelayUrl::parse(text)) {
    check(r->url == text);
    auto back = RelayUrl::parse(r->url);
    check(back && *back == *r);
  }
  if (auto addr = endpoint_addr_from_json_text(text)) {
    auto written = to_json_text(*addr);
    auto back = endpoint_addr_from_json_text(written);
    check(back && *back == *addr && to_json_text(*back) == written);
  }
  return 0;
}
