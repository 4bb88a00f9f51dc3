// Helpers for key database tests: reading fixture files, splitting packet streams and
// building packet bodies by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace owl::test {

using Bytes = std::vector<uint8_t>;

struct RawPacket {
  uint8_t tag_byte = 0;
  uint8_t tag = 0;
  Bytes body;
};

/// The bytes of a file (empty when it cannot be read).
Bytes read_file_bytes(const std::string& path);
/// The bytes of tests/data/keydb/<name> (the macro is defined for test programs only).
#ifdef OWL_TEST_DATA_DIR
inline Bytes read_keydb_file(const std::string& name) {
  return read_file_bytes(std::string(OWL_TEST_DATA_DIR) + "/keydb/" + name);
}
#endif
/// Splits a keyring into packets (fails the test on a bad header).
std::vector<RawPacket> split_packets(const Bytes& ring);
/// The body of the n-th packet with this tag.
Bytes nth_body(const std::vector<RawPacket>& packets, uint8_t tag, unsigned n = 0);

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* p, size_t n);
template <typename C>
std::string to_hex(const C& c) { return to_hex(c.data(), c.size()); }

/// An MPI from its value bytes (leading zero bytes stripped, bit count exact).
Bytes mpi(const Bytes& value);
/// A public key body: version 2/3 (with validity) or 4.
Bytes rsa_key_body(uint8_t version, uint32_t created, const Bytes& n, const Bytes& e,
                   uint16_t validity = 0, uint8_t alg = 1);
/// One subpacket (length, type byte, data).
Bytes subpacket(uint8_t type, const Bytes& data, bool critical = false);
/// A version 4 signature body over the given areas, with a one-byte RSA MPI.
Bytes v4_sig_body(uint8_t type, const Bytes& hashed, const Bytes& unhashed, uint8_t alg = 1,
                  uint8_t hash = 2);
/// A packet with an old-form header for tag (one-, two- or four-byte length as needed).
Bytes packet(uint8_t tag, const Bytes& body);
void append(Bytes& to, const Bytes& more);

}  // namespace owl::test
