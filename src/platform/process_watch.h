// Which process answers on a local port: the listening TCP socket of an
// address and port (from the system's socket table, /proc/net/tcp) and
// whether a given process holds it among its descriptors. So a peer on a
// fixed port can be told apart from the process that was meant to listen
// there.
//
// Only processes of the calling user can be looked into; another user's
// process never counts as holding a socket. Thread-safe; nothing here
// prints or throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scriv::platform {

// The inode of the IPv4 TCP socket listening on `ip`:`port` (a socket
// listening on 0.0.0.0 counts too) in a /proc/net/tcp text; no value when
// there is none.
std::optional<unsigned long> parse_listening_socket(std::string_view proc_net_tcp,
                                                    const std::string& ip, int port);
// The same, read from the system now.
std::optional<unsigned long> listening_socket(const std::string& ip, int port);

// True when the process `pid` holds the socket `inode` among its open
// descriptors.
bool holds_socket(int pid, unsigned long inode);

// The processes that hold the socket `inode`, among the calling user's
// processes (a child that inherited it holds it too); none when nobody of
// this user does. Looks through every process's descriptors: for a one-off
// question, not for every request.
std::vector<int> socket_holders(unsigned long inode);

}  // namespace scriv::platform
