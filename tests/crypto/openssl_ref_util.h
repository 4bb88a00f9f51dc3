// OpenSSL as a reference oracle for the crypto tests and benchmarks: digests and ciphers
// fetched once (the legacy provider is loaded for CAST5 and friends) and released at exit.
#pragma once

#include <openssl/evp.h>

namespace owl::test {

/// The named digest ("MD5", "SHA1", "RIPEMD160"), or null when OpenSSL lacks it.
const EVP_MD* openssl_md(const char* name);
/// The named cipher ("DES-EDE3-CFB", "CAST5-ECB", ...), or null when OpenSSL lacks it.
const EVP_CIPHER* openssl_cipher(const char* name);

}  // namespace owl::test
