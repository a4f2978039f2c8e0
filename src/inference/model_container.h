// Internal to src/inference and src/service (the status route asks
// `_is_encrypted_model`).
// The model container: `Yanlan.enc` (or `Yanlan.lmke`) may be an encrypted
// container ("RVTQ", one unused byte, 16-byte salt, 12-byte nonce, then the
// AES-256-GCM ciphertext of the GGUF model with its 16-byte tag at the end;
// key: PBKDF2-HMAC-SHA256 of the passphrase, 200000 iterations). It is
// decrypted once into the plain copy `tmp_model.gguf` beside it, which later
// starts reuse while it passes the reuse test.
//
// The plain copy is written in one streaming pass to a temporary file in the
// same directory and renamed into place only after the tag verified, so a
// failed or interrupted decryption never leaves a copy that looks valid, and
// memory does not grow with the model's size.
//
// Called only under the engine manager's start lock. Never throws.
#pragma once

#include <optional>
#include <string>

namespace scriv::inference {

// True when the file at `path` begins with the container magic "RVTQ";
// false for anything else and on every failure.
bool _is_encrypted_model(const std::string& path);

// The plain model for the container at `path`: the (reused or freshly
// decrypted) `tmp_model.gguf` beside it, or `path` itself when the file is
// not a container. No value when decryption failed; the reason was printed
// as "[YanlanAPI] 解密模型失败: ...". `passphrase` is the container
// passphrase setting (an empty one cannot open a container). On failure
// `cause`, when given, receives the reason in the writer's words (no
// passphrase set, wrong passphrase or damaged file, file cut short, ...).
std::optional<std::string> _decrypt_model(const std::string& path, const std::string& passphrase,
                                          std::string* cause = nullptr);

}  // namespace scriv::inference
