// OpenSSL as a reference oracle for the crypto tests and benchmarks: digests and ciphers
// fetched once (the legacy provider is loaded for CAST5 and friends) and released at exit.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

namespace owl::test {

/// The named digest ("MD5", "SHA1", "RIPEMD160"), or null when OpenSSL lacks it.
const EVP_MD* openssl_md(const char* name);
/// The named cipher ("DES-EDE3-CFB", "CAST5-ECB", ...), or null when OpenSSL lacks it.
const EVP_CIPHER* openssl_cipher(const char* name);

/// Encrypts `in` with the named cipher (no padding), key and IV (empty: none); empty when
/// OpenSSL lacks the cipher.
std::vector<uint8_t> openssl_encrypt(const char* name, std::span<const uint8_t> key,
                                     std::span<const uint8_t> iv, std::span<const uint8_t> in);

}  // namespace owl::test
