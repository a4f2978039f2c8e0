#include "review/key_protect.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace scriv::review {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t IV_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Marks our own blobs, so a hand-written key that happens to be Base64 is not
// mistaken for one, and leaves room for another scheme later.
constexpr std::string_view MAGIC = "SCK1";
constexpr std::string_view AAD = "claude_key";

std::mutex key_file_mutex;

std::string config_home() {
  if (auto x = platform::get_env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  if (auto h = platform::get_env("HOME"); h && !h->empty()) return *h + "/.config";
  return {};
}

std::string key_path(std::string* dir_out) {
  std::string home = config_home();
  if (home.empty()) return {};
  std::string dir = home + "/scriv";
  if (dir_out) *dir_out = dir;
  return dir + "/review.key";
}

// Read like the other stores: a FIFO in its place would hold the open (and
// with it the key file lock, so every review route) for good, and a link or
// a device is no key file of ours.
std::optional<std::string> read_key(const std::string& path) {
  platform::file_read r = platform::read_regular_file(path, KEY_BYTES + 1);
  if (!r.result.ok() || r.bytes.size() != KEY_BYTES) return std::nullopt;
  return std::move(r.bytes);
}

// Reads the key file, or makes it when `create` and it does not exist yet. A
// key file of the wrong size is never replaced: values protected under it
// would become unreadable.
std::optional<std::string> load_key(bool create, platform::status* failure) {
  auto fail = [&](platform::status why) -> std::optional<std::string> {
    if (failure) *failure = std::move(why);
    return std::nullopt;
  };
  std::lock_guard lock(key_file_mutex);
  std::string dir;
  std::string path = key_path(&dir);
  if (path.empty()) return fail(platform::status::invalid("no configuration directory (HOME unset)"));
  if (auto key = read_key(path)) return key;
  if (!create) return std::nullopt;
  // Anything in its place (a damaged file, a FIFO, a link) is left alone.
  if (platform::path_exists(path))
    return fail(platform::status::invalid("key file " + path + " is unreadable or damaged"));
  // A configuration home that cannot be made shows in the failure below.
  (void)platform::make_directory(config_home(), 0700);
  if (platform::status made = platform::make_directory(dir, 0700); !made.ok()) return fail(std::move(made));
  std::string key(KEY_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KEY_BYTES) != 1)
    return fail(platform::status::failure(EIO, "no random bytes"));
  // Created only when absent: of two processes making the first key at
  // once, one wins and the other reads the winner's key.
  platform::atomic_file out(path, 0600);
  platform::status s = out.write(key);
  if (s.ok()) s = out.commit(platform::atomic_file::existing::keep);
  if (s.code() == EEXIST) {
    if (auto theirs = read_key(path)) return theirs;
  }
  if (!s.ok()) return fail(platform::status::failure(s.code(), "cannot create " + platform::home_relative(path) + ": " + s.message()));
  return key;
}

std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

struct cipher_ctx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~cipher_ctx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> protect_secret(std::string_view plain, platform::status* failure) {
  auto key = load_key(true, failure);
  if (!key) return std::nullopt;
  std::string iv(IV_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), IV_BYTES) != 1) {
    if (failure) *failure = platform::status::failure(EIO, "no random bytes");
    return std::nullopt;
  }
  cipher_ctx ctx;
  std::string cipher(plain.size() + 16, '\0');
  std::string tag(TAG_BYTES, '\0');
  int len = 0, fin = 0;
  bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, u(*key), u(iv)) == 1 &&
            EVP_EncryptUpdate(ctx.p, nullptr, &len, u(AAD), static_cast<int>(AAD.size())) == 1 &&
            EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                              u(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(cipher.data()) + len,
                                &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) == 1;
  if (!ok) {
    if (failure) *failure = platform::status::failure(EIO, "encryption failed");
    return std::nullopt;
  }
  cipher.resize(static_cast<std::size_t>(len + fin));
  return base64_encode(std::string(MAGIC) + iv + cipher + tag);
}

bool looks_protected(std::string_view stored) {
  auto blob = base64_decode(stored);
  return blob && blob->size() >= MAGIC.size() + IV_BYTES + TAG_BYTES &&
         blob->compare(0, MAGIC.size(), MAGIC) == 0;
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
  if (!looks_protected(stored)) return std::nullopt;
  auto blob = base64_decode(stored);
  auto key = load_key(false, nullptr);
  if (!key) return std::nullopt;
  std::string iv = blob->substr(MAGIC.size(), IV_BYTES);
  std::string tag = blob->substr(blob->size() - TAG_BYTES);
  std::string cipher =
      blob->substr(MAGIC.size() + IV_BYTES, blob->size() - MAGIC.size() - IV_BYTES - TAG_BYTES);
  cipher_ctx ctx;
  std::string plain(cipher.size() + 16, '\0');
  int len = 0, fin = 0;
  bool ok =
      ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, u(*key), u(iv)) == 1 &&
      EVP_DecryptUpdate(ctx.p, nullptr, &len, u(AAD), static_cast<int>(AAD.size())) == 1 &&
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(plain.data()), &len, u(cipher),
                        static_cast<int>(cipher.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  if (!ok) return std::nullopt;
  plain.resize(static_cast<std::size_t>(len + fin));
  return plain;
}

}  // namespace scriv::review
