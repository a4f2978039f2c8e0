#include "inference/model_container.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "inference/console.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "inference/testing.h"
#include "text/utf8.h"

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

// A failure to read `what` in the log's words: the system's reason, then the file.
platform::status read_failure(const platform::status& s, const std::string& what) {
  const int code = s.code() > 0 ? s.code() : EIO;
  return platform::status::failure(code, std::string(std::strerror(code)) + ": '" + what + "'");
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool begins_with(const std::string& path, std::string_view prefix) {
  const platform::file_read head = platform::read_file_head(path, prefix.size());
  return head.result.ok() && head.bytes == prefix;
}

// What tells one container file from a replacement (see file_facts).
std::string container_identity(const platform::file_facts& f) {
  const auto seconds = [](std::int64_t ns) {
    return std::to_string(ns / 1000000000) + "." + std::to_string(ns % 1000000000);
  };
  return std::to_string(f.device) + " " + std::to_string(f.inode) + " " + std::to_string(f.size) + " " +
         seconds(f.modified_ns) + " " + seconds(f.changed_ns);
}

// Beside the plain copy: the identity of the container it was made from.
std::string source_record(const std::string& copy) { return copy + ".source"; }

std::optional<std::string> read_small(const std::string& path) {
  platform::file_read r = platform::read_file_head(path, 256);
  if (!r.result.ok()) return std::nullopt;
  return std::move(r.bytes);
}

// The reuse test of an existing plain copy; every failure means "not reused".
bool copy_reusable(const std::string& copy, const std::string& container) {
  const std::optional<platform::file_facts> cs = platform::facts_of(copy);
  if (!cs || cs->size <= static_cast<std::uint64_t>(MIN_REUSE_SIZE)) return false;
  const std::optional<platform::file_facts> ms = platform::facts_of(container);
  if (!ms || cs->modified_ns < ms->modified_ns) return false;
  // A copy made here names its container: a replacement with an older file
  // date than the copy is no reason to keep the old model.
  if (auto source = read_small(source_record(copy)); source && *source != container_identity(*ms))
    return false;
  return begins_with(copy, "GGUF");
}

void remove_stale_parts(const std::string& copy) {
  const std::string dir = dir_of(copy);
  const std::string prefix = copy.substr(copy.rfind('/') + 1) + ".part";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      std::error_code ignored;  // a part that cannot go only takes room: the decryption goes on
      std::filesystem::remove(detail::join_path(dir, name), ignored);
    }
  }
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

// Decrypts the container at `path` into a temporary file beside `copy`,
// streaming, and puts it in place once the tag verified.
decrypt_outcome decrypt_into(const std::string& path, const std::string& copy, const std::string& passphrase) {
  using platform::status;
  platform::input_file in(path);
  auto cannot_read = [&](const status& s) { return decrypt_outcome{true, read_failure(s, path), CANNOT_READ}; };
  if (!in.state().ok()) return cannot_read(in.state());
  const auto size = static_cast<unsigned long long>(in.facts().size);
  unsigned char header[CIPHER_OFF];
  std::size_t head_len = size < CIPHER_OFF ? static_cast<std::size_t>(size) : CIPHER_OFF;
  if (status s = in.read(header, head_len); !s.ok()) return cannot_read(s);
  if (head_len < MAGIC_LEN || std::memcmp(header, "RVTQ", MAGIC_LEN) != 0) return {false, {}, {}};
  if (size < CIPHER_OFF + TAG_LEN)
    return {true, status::invalid("container is truncated (" + std::to_string(size) + " bytes)"),
            "文件不完整（只有 " + std::to_string(size) + " 字节），请重新放置"};
  if (passphrase.empty())
    return {true, status::invalid("the container passphrase (setting YANLAN_ENCRYPT_PASSWORD) is not set"),
            "未设置口令（设置 YANLAN_ENCRYPT_PASSWORD）"};

  unsigned char tag[TAG_LEN];
  if (status s = in.read_at(tag, TAG_LEN, size - TAG_LEN); !s.ok()) return cannot_read(s);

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
    if (status s = in.read(buf.data(), n); !s.ok()) return cannot_read(s);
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
  if (!record.state().ok() || !record.write(container_identity(in.facts())).ok() || !record.commit().ok()) {
    std::error_code ignored;  // gone already, or cannot go: either way no stale record is trusted alone
    std::filesystem::remove(source_record(copy), ignored);
  }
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
    detail::print_line("[YanlanAPI] 解密模型失败: " +
                       text::first_code_points(outcome.result.message(), 100));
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
