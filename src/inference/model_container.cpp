#include "inference/model_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "inference/console.h"
#include "platform/atomic_file.h"
#include "inference/testing.h"

namespace scriv::inference {

namespace {

constexpr std::size_t MAGIC_LEN = 4;
constexpr std::size_t SALT_OFF = 5, SALT_LEN = 16;
constexpr std::size_t NONCE_OFF = 21, NONCE_LEN = 12;
constexpr std::size_t CIPHER_OFF = 33, TAG_LEN = 16;
constexpr int PBKDF2_ITERATIONS = 200000;
constexpr long long MIN_REUSE_SIZE = 104857600;  // a copy of 100 MiB or less is not reused
constexpr std::size_t BLOCK = 1 << 20;

std::mutex g_plain_mu;
std::optional<std::string> TMP_PLAIN;

struct fd_closer {
  int fd = -1;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(const std::string& what) {
  return std::string(std::strerror(errno)) + ": '" + what + "'";
}

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool begins_with(const std::string& path, std::string_view prefix) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fd_closer c{fd};
  std::string head(prefix.size(), '\0');
  return read_exact(fd, head.data(), head.size()) && head == prefix;
}

// What tells one container file from a replacement: a replacement, moved or
// copied over it, has another inode or a new change time (which no tool sets
// back), whatever modification time it carries.
std::string container_identity(const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// Beside the plain copy: the identity of the container it was made from.
std::string source_record(const std::string& copy) { return copy + ".source"; }

std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fd_closer c{fd};
  std::string out(256, '\0');
  ssize_t n = ::read(fd, out.data(), out.size());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The reuse test of an existing plain copy; every failure means "not reused".
bool copy_reusable(const std::string& copy, const std::string& container) {
  struct stat cs, ms;
  if (::stat(copy.c_str(), &cs) != 0) return false;
  if (cs.st_size <= MIN_REUSE_SIZE) return false;
  if (::stat(container.c_str(), &ms) != 0) return false;
  if (cs.st_mtim.tv_sec < ms.st_mtim.tv_sec ||
      (cs.st_mtim.tv_sec == ms.st_mtim.tv_sec && cs.st_mtim.tv_nsec < ms.st_mtim.tv_nsec))
    return false;
  // A copy made here names its container: a replacement with an older file
  // date than the copy is no reason to keep the old model.
  if (auto source = read_small(source_record(copy)); source && *source != container_identity(ms))
    return false;
  return begins_with(copy, "GGUF");
}

void remove_stale_parts(const std::string& copy) {
  const std::string dir = dir_of(copy);
  const std::string prefix = copy.substr(copy.rfind('/') + 1) + ".part";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
      ::unlink(detail::join_path(dir, name).c_str());
  }
  ::closedir(d);
}

struct cipher_ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~cipher_ctx() { EVP_CIPHER_CTX_free(ctx); }
};

// What decrypt_into found: `container` false for a file that is no
// container (a plain model), else `result` says whether the plain copy is in
// place.
struct decrypt_outcome {
  bool container = true;
  platform::status result;
  std::string cause;  // the failure in the writer's words
};

constexpr const char* CANNOT_READ = "无法读取该文件";
constexpr const char* TAG_FAILED = "口令不对或文件已损坏、不完整（校验未通过）";

platform::status fail_errno(const std::string& what) { return platform::status::failure(errno ? errno : EIO, errno_text(what)); }

// Decrypts the container at `path` into a temporary file beside `copy`,
// streaming, and puts it in place once the tag verified.
decrypt_outcome decrypt_into(const std::string& path, const std::string& copy, const std::string& passphrase) {
  using platform::status;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {true, fail_errno(path), CANNOT_READ};
  fd_closer in_closer{in};
  struct stat st;
  if (::fstat(in, &st) != 0) return {true, fail_errno(path), CANNOT_READ};
  const auto size = static_cast<unsigned long long>(st.st_size);
  unsigned char header[CIPHER_OFF];
  std::size_t head_len = size < CIPHER_OFF ? static_cast<std::size_t>(size) : CIPHER_OFF;
  if (!read_exact(in, header, head_len)) return {true, fail_errno(path), CANNOT_READ};
  if (head_len < MAGIC_LEN || std::memcmp(header, "RVTQ", MAGIC_LEN) != 0) return {false, {}, {}};
  if (size < CIPHER_OFF + TAG_LEN)
    return {true, status::invalid("container is truncated (" + std::to_string(size) + " bytes)"),
            "文件不完整（只有 " + std::to_string(size) + " 字节），请重新放置"};
  if (passphrase.empty())
    return {true, status::invalid("the container passphrase (setting YANLAN_ENCRYPT_PASSWORD) is not set"),
            "未设置口令（设置 YANLAN_ENCRYPT_PASSWORD）"};

  unsigned char tag[TAG_LEN];
  if (::pread(in, tag, TAG_LEN, static_cast<off_t>(size - TAG_LEN)) != static_cast<ssize_t>(TAG_LEN))
    return {true, fail_errno(path), CANNOT_READ};

  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), header + SALT_OFF,
                        SALT_LEN, PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key) != 1)
    return {true, status::invalid("key derivation failed"), "无法计算解密密钥"};
  cipher_ctx c;
  bool init_ok = c.ctx &&
                 EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
                 EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, header + NONCE_OFF) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!init_ok) return {true, status::invalid("cipher set-up failed"), "无法准备解密"};

  // A decryption that was killed half-way left its temporary file behind;
  // each is as large as the model, so clear them before writing another.
  remove_stale_parts(copy);
  platform::atomic_file::remove_leftovers(copy);
  // The plain copy holds what the container protects: only its owner reads it.
  platform::atomic_file out(copy, 0600, platform::atomic_file::mode_rule::exactly);
  auto write_failed = [&](const status& s) {
    return decrypt_outcome{true, status::failure(s.code(), s.message() + ": '" + copy + "'"),
                           "无法写出解密后的模型 " + copy + "（" + s.message() + "）"};
  };
  if (!out.state().ok()) return write_failed(out.state());

  unsigned long long left = size - CIPHER_OFF - TAG_LEN;
  std::vector<unsigned char> buf(BLOCK), plain(BLOCK + 32);
  while (left > 0) {
    std::size_t n = left < BLOCK ? static_cast<std::size_t>(left) : BLOCK;
    if (!read_exact(in, buf.data(), n)) return {true, fail_errno(path), CANNOT_READ};
    int outl = 0;
    if (EVP_DecryptUpdate(c.ctx, plain.data(), &outl, buf.data(), static_cast<int>(n)) != 1)
      return {true, status::invalid("decryption failed"), TAG_FAILED};
    if (auto s = out.write({reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(outl)}); !s.ok())
      return write_failed(s);
    left -= n;
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) != 1)
    return {true, status::invalid("cipher set-up failed"), "无法准备解密"};
  int finl = 0;
  if (EVP_DecryptFinal_ex(c.ctx, plain.data(), &finl) != 1)
    return {true, status::invalid("InvalidTag: the container's authentication tag does not verify "
                                  "(wrong passphrase or damaged container)"),
            TAG_FAILED};
  if (auto s = out.commit(); !s.ok()) return write_failed(s);
  // Then the record of its container. Should it fail, the record of an
  // earlier container must not stay: without one the copy, newer than the
  // container, passes the date test alone.
  platform::atomic_file record(source_record(copy), 0600, platform::atomic_file::mode_rule::exactly);
  if (!record.state().ok() || !record.write(container_identity(st)).ok() || !record.commit().ok())
    ::unlink(source_record(copy).c_str());
  return {true, {}, {}};
}

}  // namespace

bool _is_encrypted_model(const std::string& path) { return begins_with(path, "RVTQ"); }

std::optional<std::string> _decrypt_model(const std::string& path, const std::string& passphrase,
                                          std::string* cause) {
  {
    std::lock_guard<std::mutex> lock(g_plain_mu);
    if (TMP_PLAIN && detail::path_exists(*TMP_PLAIN)) return TMP_PLAIN;
  }
  const std::string copy = detail::join_path(dir_of(path), "tmp_model.gguf");
  if (copy_reusable(copy, path)) {
    std::lock_guard<std::mutex> lock(g_plain_mu);
    TMP_PLAIN = copy;
    return copy;
  }
  const decrypt_outcome outcome = decrypt_into(path, copy, passphrase);
  if (!outcome.container) return path;  // not a container: a plain model
  if (!outcome.result.ok()) {
    detail::print_line("[YanlanAPI] 解密模型失败: " + detail::cut_text(outcome.result.message(), 100));
    if (cause) *cause = outcome.cause;
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(g_plain_mu);
  TMP_PLAIN = copy;
  return copy;
}

void reset_model_container_for_testing() {
  std::lock_guard<std::mutex> lock(g_plain_mu);
  TMP_PLAIN.reset();
}

}  // namespace scriv::inference
