// Finding endpoints by id: a table, and files of one user on one machine.
#include "platform/quic/discovery.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/quic/endpoint_addr_json.h"
#include "quic_fixture.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kiv::platform::quic {
namespace {

namespace fs = std::filesystem;

using kiv::testing::TempDir;

Task<IoResult<Connection>> connect_by_id(Endpoint client, EndpointId id) {
  // The address list is left empty, so connect has nothing but the id to go on and must ask the
  // endpoint's discovery for an address.
  EndpointAddr id_only{id, {}};  // a local: see run_blocking on braced temporaries in co_await
  co_return co_await client.connect(std::move(id_only), kTestAlpn);
}

TEST(QuicDiscovery, AnIdAloneIsResolvedThroughTheTable) {
  Runtime rt;
  // Both endpoints hold this one table: binding the server puts its address in, and the client's
  // connect looks it up there.
  auto table = std::make_shared<TableDiscovery>();
  EndpointOptions so = accepting();
  so.discovery = table;  // the server publishes itself in the table
  Endpoint server = bind_endpoint(rt, so);
  EndpointOptions co;
  co.discovery = table;
  Endpoint client = bind_endpoint(rt, co);
  // The id of a fresh key that no endpoint here was bound with, so the table has no entry for it.
  auto stranger = EndpointSecret::generate().public_id();
  auto [found, missing] = block_on(
      rt, [](Endpoint s, Endpoint c, EndpointId stranger) -> Task<std::pair<bool, std::string>> {
        // Accepting runs as its own task because the connect below needs the server to answer
        // meanwhile. The endpoint is passed as a parameter rather than captured: parameters are
        // kept in the coroutine's frame, while the lambda object is gone after this statement.
        spawn(co_await asio::this_coro::executor, [](Endpoint s) -> Task<void> {
          auto conn = co_await s.accept();
          if (conn) co_await conn->closed();
        }(s));
        auto conn = co_await connect_by_id(c, s.id());
        auto none = co_await connect_by_id(c, stranger);
        // Comparing the remote id shows that the connection reached the server itself, not just
        // some endpoint that answered.
        co_return std::pair{conn.has_value() && conn->remote_id() == s.id(),
                            none ? std::string() : none.error().message};
      }(server, client, stranger));
  EXPECT_TRUE(found);
  EXPECT_EQ(missing, "no address known for endpoint " + stranger.to_hex());
}

TEST(QuicDiscovery, LocalFilesLetEndpointsOfOneUserFindEachOther) {
  TempDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  auto disc = LocalDiscovery::open(dir);
  ASSERT_TRUE(disc.has_value()) << disc.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the nine permission bits: a directory's
  // 040700 becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Runtime rt;
  EndpointOptions so = accepting();
  so.discovery = *disc;
  Endpoint server = bind_endpoint(rt, so);
  fs::path file = dir / (server.id().to_hex() + ".json");
  // Checked straight after the bind with no waiting, so the file must already be published by the
  // time bind_endpoint returns.
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, to_json_text(server.addr()));

  // A second discovery over the same directory (another process would open its own).
  EndpointOptions co;
  // The two endpoints share no discovery object here, so the server's address can reach the client
  // only through the file in the directory.
  co.discovery = LocalDiscovery::open(dir).value();
  Endpoint client = bind_endpoint(rt, co);
  bool ok = block_on(rt, [](Endpoint s, Endpoint c) -> Task<bool> {
    spawn(co_await asio::this_coro::executor, [](Endpoint s) -> Task<void> {
      auto conn = co_await s.accept();
      if (conn) co_await conn->closed();
    }(s));
    auto conn = co_await connect_by_id(c, s.id());
    co_return conn.has_value();
  }(server, client));
  EXPECT_TRUE(ok);

  // Closing withdraws the file (the removal runs on the blocking pool).
  server.close();
  EXPECT_TRUE(kiv::testing::eventually([&] { return !fs::exists(file); }));
}

TEST(QuicDiscovery, LocalDirectoryOpenToOthersIsRefused) {
  TempDir tmp;
  fs::path dir = tmp.path() / "endpoints";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask: under 077 the 0755 above would become 0700, which open
  // accepts. chmod ignores the umask, so the directory is really open to others.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto disc = LocalDiscovery::open(dir);
  ASSERT_FALSE(disc.has_value());
  EXPECT_EQ(disc.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_NE(disc.error().message.find("mode must be 0700"), std::string::npos);

  fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(tmp.path(), link);
  // Just the failure is checked for the symlink, not its kind or message.
  EXPECT_FALSE(LocalDiscovery::open(link).has_value());
}

TEST(QuicDiscovery, ALocalFileNamingAnotherIdIsIgnored) {
  TempDir tmp;
  auto disc = LocalDiscovery::open(tmp.path() / "endpoints").value();
  EndpointId wanted = EndpointSecret::generate().public_id();
  EndpointAddr other{EndpointSecret::generate().public_id(),
                     {SocketAddress::parse("127.0.0.1:9").value()}};
  // The stream is a temporary, closed and flushed at the end of this statement, so the whole file
  // is on disk before resolve reads it. Its name carries the wanted id while the JSON inside
  // carries the other one.
  std::ofstream(tmp.path() / "endpoints" / (wanted.to_hex() + ".json")) << to_json_text(other);
  EXPECT_FALSE(disc->resolve(wanted).has_value());
  // Here the name is right and the content is not JSON: resolve must come back without a value.
  std::ofstream(tmp.path() / "endpoints" / (other.id.to_hex() + ".json")) << "not json";
  EXPECT_FALSE(disc->resolve(other.id).has_value());
}

}  // namespace
}  // namespace kiv::platform::quic
