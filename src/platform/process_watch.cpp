/*
 * Finds the processes behind a listening IPv4 port in two steps joined by a socket inode. First
 * the rows of /proc/net/tcp are searched for a listening socket with the wanted address and port,
 * which gives the inode; then the links under /proc/PID/fd are compared with the name the kernel
 * gives that socket. An inode of 0 counts as no socket in both steps. Nothing is cached, so an
 * answer holds only for the moment of the call.
 */
#include "platform/process_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace scriv::platform {

namespace {

constexpr const char* TCP_LISTEN = "0A";

// The pieces are views into `line`, so they last only as long as the text behind it. Runs of
// blanks give no empty fields, which keeps the column numbers stable despite the table's padding.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0100007F:138A" -> the address as the table writes it (network order read
// as a host word) and the port.
bool split_address(std::string_view field, std::string& hex_ip, int& port) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  hex_ip = std::string(field.substr(0, colon));
  port = static_cast<int>(std::strtol(std::string(field.substr(colon + 1)).c_str(), nullptr, 16));
  return true;
}

// An IPv4 address as /proc/net/tcp writes it.
std::string table_form(const std::string& ip) {
  in_addr addr{};
  if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(addr.s_addr));
  return buf;
}

}  // namespace

std::optional<unsigned long> parse_listening_socket(std::string_view text, const std::string& ip,
                                                    int port) {
  const std::string wanted = table_form(ip);
  if (wanted.empty()) return std::nullopt;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The table's heading row needs no special case: its fourth field is "st", not a state number,
    // so the test below drops it.
    const std::vector<std::string_view> f = fields_of(line);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != TCP_LISTEN) continue;
    std::string hex_ip;
    int local_port = 0;
    // The port, unlike the address, is plain hexadecimal: "138A" is 5002.
    if (!split_address(f[1], hex_ip, local_port) || local_port != port) continue;
    if (hex_ip != wanted && hex_ip != "00000000") continue;
    char* end = nullptr;
    const std::string inode(f[9]);
    const unsigned long v = std::strtoul(inode.c_str(), &end, 10);
    // A row without a usable inode does not end the search; a later row may still match.
    if (end != inode.c_str() && v != 0) return v;
  }
  return std::nullopt;
}

std::optional<unsigned long> listening_socket(const std::string& ip, int port) {
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_listening_socket(ss.str(), ip, port);
}

bool holds_socket(int pid, unsigned long inode) {
  if (pid <= 0 || inode == 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + e->d_name;
    // readlink adds no terminating zero, so the length it returns bounds the comparison. The
    // buffer holds "socket:[" with the longest 64-bit inode and "]", 29 characters.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor may be closed between the listing and this call; it is then passed over.
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::vector<int> socket_holders(unsigned long inode) {
  std::vector<int> found;
  if (inode == 0) return found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the last character are processes; entries such as "self" or
    // "meminfo" are skipped.
    if (pid <= 0 || *end != '\0') continue;
    if (holds_socket(static_cast<int>(pid), inode)) found.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return found;
}

}  // namespace scriv::platform
