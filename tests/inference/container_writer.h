// Test helper: writes model containers the way the product's maker does
// ("RVTQ", one spare byte, 16-byte salt, 12-byte nonce, AES-256-GCM
// ciphertext, 16-byte tag; key PBKDF2-HMAC-SHA256, 200000 iterations), in
// one streaming pass so that large containers cost little memory.
// Header-only so the decryption benchmark can use it too. Throws
// std::runtime_error when a file cannot be read or written.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scriv::testing {

inline constexpr const char* TEST_PASSPHRASE = "test-only-passphrase-2024-ab";

// Writes a container at `out_path` whose plaintext is produced block by
// block by `next_block` (an empty block ends it).
inline void write_container_stream(const std::string& out_path, const std::string& passphrase,
                                   const std::function<std::string()>& next_block) {
  unsigned char salt[16], nonce[12], key[32], tag[16];
  if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(nonce, sizeof nonce) != 1)
    throw std::runtime_error("no random bytes");
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, sizeof salt,
                        200000, EVP_sha256(), sizeof key, key) != 1)
    throw std::runtime_error("key derivation failed");
  std::FILE* f = std::fopen(out_path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + out_path);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto fail = [&](const char* why) {
    EVP_CIPHER_CTX_free(ctx);
    std::fclose(f);
    throw std::runtime_error(why);
  };
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) != 1)
    fail("cipher set-up failed");
  std::fwrite("RVTQ\x01", 1, 5, f);
  std::fwrite(salt, 1, sizeof salt, f);
  std::fwrite(nonce, 1, sizeof nonce, f);
  std::vector<unsigned char> out;
  for (std::string block = next_block(); !block.empty(); block = next_block()) {
    out.resize(block.size() + 32);
    int n = 0;
    if (EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(block.data()),
                          static_cast<int>(block.size())) != 1)
      fail("encryption failed");
    if (std::fwrite(out.data(), 1, static_cast<std::size_t>(n), f) != static_cast<std::size_t>(n))
      fail("cannot write the container");
  }
  int n = 0;
  out.resize(32);
  if (EVP_EncryptFinal_ex(ctx, out.data(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
    fail("encryption failed");
  std::fwrite(out.data(), 1, static_cast<std::size_t>(n), f);
  std::fwrite(tag, 1, sizeof tag, f);
  EVP_CIPHER_CTX_free(ctx);
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + out_path);
}

// A container holding exactly `plain`.
inline void write_container(const std::string& out_path, const std::string& plain,
                            const std::string& passphrase = TEST_PASSPHRASE) {
  bool given = false;
  write_container_stream(out_path, passphrase, [&]() -> std::string {
    if (given) return "";
    given = true;
    return plain;
  });
}

}  // namespace scriv::testing
