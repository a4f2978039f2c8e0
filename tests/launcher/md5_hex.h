// The MD5 digest of bytes as lower-case hex, computed independently of the
// launcher's own digest code, so the tests have an oracle of their own.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace scriv::launcher::testing {

inline std::string md5_of(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
  std::string s;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    s += buf;
  }
  return s;
}

}  // namespace scriv::launcher::testing
