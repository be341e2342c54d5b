// Endpoint ids and the JSON form of endpoint addresses.
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::platform::quic {
namespace {

// y = 2 encodes no point of the curve.
const std::string kNotAPoint = "02" + std::string(62, '0');

TEST(EndpointId, OnlyEd25519PublicKeysAreIds) {
  EndpointSecret secret = EndpointSecret::generate();
  EndpointId id = secret.public_id();
  EXPECT_EQ(id.to_hex().size(), 64u);
  EXPECT_EQ(id.to_hex().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Hex digits are accepted in either case: the upper-cased text must parse to an id equal to the
  // original, although to_hex itself writes lower case.
  auto upper = id.to_hex();
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(EndpointId::from_hex(upper).value(), id);

  struct Case {
    std::string hex;
    std::string error;
  };
  // Each text breaks one rule only, so the message shows which check refused it: the first is 64
  // valid hex digits but no curve point, the second is valid hex one digit short, the third has
  // the full length but starts with "zz".
  for (const Case& c : {
           Case{kNotAPoint, "invalid endpoint id: not an Ed25519 public key"},
           Case{std::string(63, 'a'), "invalid endpoint id: expected 64 hex characters, got 63"},
           Case{"zz" + std::string(62, '0'), "invalid endpoint id: not hex"},
       }) {
    auto r = EndpointId::from_hex(c.hex);
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error(), c.error);
  }
  // One byte short of the 32 that a key takes.
  std::vector<uint8_t> short_key(31, 1);
  EXPECT_FALSE(EndpointId::from_bytes(short_key).has_value());
}

TEST(SocketAddress, ParsesStrictly) {
  EXPECT_EQ(SocketAddress::parse("127.0.0.1:4433")->to_string(), "127.0.0.1:4433");
  EXPECT_EQ(SocketAddress::parse("[::1]:80")->to_string(), "[::1]:80");
  // Equal addresses print alike: the longer spelling 0:0::1 comes back as ::1.
  EXPECT_EQ(SocketAddress::parse("[0:0::1]:80")->to_string(), "[::1]:80");
  // 65536 is one past the highest port, an IPv6 address needs its brackets and the colon after
  // them, and a host name is refused rather than looked up. A sign or a leading space also fails.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]80",
                          "localhost:80", "1.2.3:80", "127.0.0.1:+80", " 127.0.0.1:80"})
    EXPECT_FALSE(SocketAddress::parse(bad).has_value()) << bad;
}

TEST(RelayUrl, NeedsAnHttpUrlWithAHost) {
  // The scheme may be in upper case, and a port, path or query may follow the host.
  for (const char* ok :
       {"https://relay.example.net/", "http://10.0.0.1:3340", "HTTPS://r.example/x?y=1"})
    EXPECT_TRUE(RelayUrl::parse(ok).has_value()) << ok;
  for (const char* bad : {"ftp://relay.example/", "https://", "relay.example.net", "https://a b/",
                          "https://relay.example/\n", ""})
    EXPECT_FALSE(RelayUrl::parse(bad).has_value()) << bad;
}

TEST(EndpointAddrJson, RoundTripsEveryKindAndKeepsRelayAndCustomUnchanged) {
  EndpointId id = EndpointSecret::generate().public_id();
  // The upper-case scheme and the explicit :443 are there because a URL normaliser would rewrite
  // them; the nested data checks that custom content is carried along as it is.
  std::string text = "{\"id\":\"" + id.to_hex() +
                     "\",\"addrs\":[{\"Relay\":\"HTTPS://relay.example.net:443\"},"
                     "{\"Ip\":\"127.0.0.1:4433\"},{\"Ip\":\"[::1]:9\"},"
                     "{\"Custom\":{\"id\":42,\"data\":[1,2,{\"k\":\"v\"}]}}]}";
  auto addr = endpoint_addr_from_json_text(text);
  ASSERT_TRUE(addr.has_value()) << addr.error();
  EXPECT_EQ(addr->id, id);
  ASSERT_EQ(addr->addrs.size(), 4u);
  EXPECT_EQ(addr->ip_addrs().size(), 2u);
  // Comparing whole texts also pins the field order, the order of the addresses and the absence of
  // spaces.
  EXPECT_EQ(to_json_text(*addr), text);
}

TEST(EndpointAddrJson, RefusesMalformedAddresses) {
  std::string id = EndpointSecret::generate().public_id().to_hex();
  // Wraps the given addrs in an object with a valid id, so that only the addrs can be the cause of
  // the error.
  auto with = [&](const std::string& addrs) {
    return "{\"id\":\"" + id + "\",\"addrs\":" + addrs + "}";
  };
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  for (const Case& c : {
           Case{"{\"id\":\"" + kNotAPoint + "\",\"addrs\":[]}",
                "invalid endpoint id: not an Ed25519 public key"},
           Case{"{\"addrs\":[]}", "missing field `id`"},
           Case{"{\"id\":\"" + id + "\"}", "missing field `addrs`"},
           Case{with("[{\"Tcp\":\"1.2.3.4:5\"}]"),
                "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
           Case{with("[{\"Ip\":\"1.2.3.4:5\",\"Relay\":\"https://a/\"}]"),
                "invalid value: map, expected map with a single key"},
           Case{with("[{\"Ip\":\"1.2.3.4\"}]"), "invalid socket address \"1.2.3.4\""},
           Case{with("[{\"Relay\":\"ftp://a/\"}]"), "invalid relay url \"ftp://a/\""},
           Case{with("[{\"Custom\":{\"id\":1}}]"), "missing field `data`"},
           Case{with("{}"), "invalid type: map, expected a sequence"},
       }) {
    auto r = endpoint_addr_from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind from position 0 can match only at the start, so this is a starts-with test; text after
    // the prefix may vary.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace kiv::platform::quic
