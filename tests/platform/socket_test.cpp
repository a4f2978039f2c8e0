// The connection socket calls on a real loopback connection: the scan of the
// process's descriptors finds the accepted socket by its peer, a pipelined
// request is no close while the client's close is, and the body deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/connections.h"
#include "platform/socket.h"

namespace scriv::platform {
namespace {

int bound_port(int fd, bool peer) {
  std::string ip;
  int port = -1;
  socket_address(fd, peer, ip, port);
  return port;
}

TEST(ConnectionSockets, FoundByPeerAndClosedWhenTheClientCloses) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int port = bound_port(listener, false);
  widen_listen_backlog(port);  // listens again; connecting still works
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);

  std::string ip;
  int client_port = -1;
  socket_address(client, false, ip, client_port);
  EXPECT_EQ(ip, "127.0.0.1");
  std::vector<std::pair<int, std::string>> found;
  for_each_connection(port, [&](int fd, const std::string& peer) { found.emplace_back(fd, peer); });
  ASSERT_EQ(found.size(), 1u);  // the listening socket has no peer
  EXPECT_EQ(found[0].first, served);
  EXPECT_EQ(found[0].second, "127.0.0.1:" + std::to_string(client_port));

  EXPECT_FALSE(peer_has_closed(served));
  EXPECT_EQ(send_some(client, "GET / HTTP/1.1\r\n"), 16);
  ASSERT_TRUE(wait_socket(served, false, 1000));
  EXPECT_FALSE(peer_has_closed(served));  // a pipelined request is no close
  char buf[64];
  EXPECT_EQ(receive_some(served, buf, sizeof buf), 16);
  close_socket(client);
  ASSERT_TRUE(wait_socket(served, false, 1000));
  EXPECT_TRUE(peer_has_closed(served));
  EXPECT_EQ(receive_some(served, buf, sizeof buf), 0);
  close_socket(served);
  close_socket(listener);
}

TEST(ConnectionSockets, BodyDeadlineIsThreeSecondsPer64KiBAtLeastTen) {
  using std::chrono::seconds;
  const std::pair<std::size_t, seconds> rows[] = {
      {0, seconds(10)}, {1, seconds(10)}, {3 * 65536, seconds(10)}, {3 * 65536 + 1, seconds(12)},
      {4u << 20, seconds(192)}};
  for (const auto& [length, deadline] : rows) EXPECT_EQ(body_deadline(length), deadline) << length;
}

}  // namespace
}  // namespace scriv::platform
