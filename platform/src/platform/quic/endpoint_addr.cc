/*
 * Converts socket addresses and relay URLs between text and values, and gives a message in place
 * of a value when the text is refused. A socket address is printed anew from its bytes, so IPv6
 * text may come back in a shorter spelling, while a relay URL keeps the exact text that passed the
 * checks. ip_addrs then picks the socket addresses out of an endpoint's mixed list, in their
 * order. No host names are looked up here, and calls share no state.
 */
#include "platform/quic/endpoint_addr.h"

#include <arpa/inet.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace kiv::platform::quic {

tl::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  auto bad = [&] { return tl::unexpected("invalid socket address \"" + std::string(text) + "\""); };
  std::string host;
  std::string_view port_text;
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // In "[::1]:4433" the bracket closes at index 4, so index 5 must hold the colon, the host is
    // "::1" and the port starts at index 6. The size test comes first because "[::1]" has no index
    // 5 to read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.v6 = true;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return bad();  // IPv6 needs brackets
  }
  // Five characters are enough for 65535 and cannot overflow an unsigned. "70000" passes here and
  // is refused by the range test below.
  if (port_text.empty() || port_text.size() > 5 || port_text.front() == '+') return bad();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit without an error, so "80x" is caught by comparing end
  // with the end of the text.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad();
  out.port = static_cast<uint16_t>(port);
  if (out.v6) {
    if (inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return bad();
  } else {
    // Writes 4 bytes and leaves the other 12 zero. The defaulted comparison covers all 16, so it
    // relies on this to find equal IPv4 addresses equal.
    if (inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return bad();
  }
  return out;
}

SocketAddress SocketAddress::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddress a;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  std::string out = v6 ? "[" + std::string(buf) + "]" : std::string(buf);
  return out + ":" + std::to_string(port);
}

bool SocketAddress::is_unspecified() const {
  size_t n = v6 ? 16 : 4;
  return std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(n),
                     [](uint8_t b) { return b == 0; });
}

tl::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return tl::unexpected("invalid relay url \"" + std::string(text) + "\": " + std::string(why));
  };
  UriUriA uri;
  const char* error_pos = nullptr;
  // The ranges in uri point into this copy, so it must not be moved or changed until scheme and
  // host have been copied out.
  std::string owned(text);
  if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &error_pos) !=
      URI_SUCCESS)
    return bad("not a URL");
  auto range = [](const UriTextRangeA& r) {
    return r.first == nullptr ? std::string() : std::string(r.first, r.afterLast);
  };
  std::string scheme = range(uri.scheme);
  std::string host = range(uri.hostText);
  bool has_host = uri.hostText.first != nullptr;
  uriFreeUriMembersA(&uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return bad("scheme must be http or https");
  if (!has_host || host.empty()) return bad("no host");
  return RelayUrl{std::move(owned)};
}

std::vector<SocketAddress> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddress> out;
  for (const auto& a : addrs)
    if (const auto* ip = std::get_if<SocketAddress>(&a)) out.push_back(*ip);
  return out;
}

}  // namespace kiv::platform::quic
