/*
 * Builds packets by hand for the tests and takes packet streams apart again. The builders nest:
 * mpi values go into a key body, subpackets into the areas of a signature body, and packet puts a
 * header before any body so that it can be appended to a ring. split_packets goes the other way
 * with the library's own header reader. Problems are recorded as test failures while the function
 * still returns what it has, so callers should expect empty or partial results.
 */
#include "keydb/packet_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "keydb/byte_source.h"
#include "keydb/packet_header.h"

namespace owl::test {

Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_TRUE(in.good()) << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<RawPacket> split_packets(const Bytes& ring) {
  std::vector<RawPacket> out;
  MemoryByteSource src(ring);
  for (;;) {
    PacketHeader h;
    int32_t rc = read_packet_header(src, h);
    if (rc == 0) break;
    EXPECT_GT(rc, 0);
    // A bad header gives no length to skip by, so the packets found so far are returned.
    if (rc < 0) break;
    RawPacket p;
    p.tag_byte = h.tag_byte;
    p.tag = packet_tag(h.tag_byte);
    p.body.resize(h.length);
    // A body cut short fails the test, but the packet is still added at its full declared length.
    EXPECT_EQ(read_exact(src, p.body), 0);
    out.push_back(std::move(p));
  }
  return out;
}

Bytes nth_body(const std::vector<RawPacket>& packets, uint8_t tag, unsigned n) {
  for (const auto& p : packets) {
    // n counts down only on a matching tag, because && tests the tag first; n = 0 takes the first
    // match.
    if (p.tag == tag && n-- == 0) return p.body;
  }
  ADD_FAILURE() << "no packet " << int(tag);
  return {};
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // The i + 1 bound ignores an odd last digit and copes with an empty string. std::stoi throws
  // when a pair doesn't start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// For 01 00 01 the two lower bytes give 16 bits and the top byte adds 1, so the result is 00 11 01
// 00 01. An empty or all-zero value gives just 00 00.
Bytes mpi(const Bytes& value) {
  size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  unsigned bits = 0;
  if (i < value.size()) {
    bits = static_cast<unsigned>((value.size() - i - 1) * 8);
    for (uint8_t b = value[i]; b; b >>= 1) ++bits;
  }
  Bytes out(2 + value.size() - i);
  out[0] = static_cast<uint8_t>(bits >> 8);
  out[1] = static_cast<uint8_t>(bits);
  std::copy(value.begin() + static_cast<ptrdiff_t>(i), value.end(), out.begin() + 2);
  return out;
}

// Byte by byte: GCC 12 at -O3 misreads a range insert (or a resize) of a vector made from
// a short initializer list as running past its bounds.
void append(Bytes& to, const Bytes& more) {
  to.reserve(to.size() + more.size());
  for (uint8_t b : more) to.push_back(b);
}

Bytes rsa_key_body(uint8_t version, uint32_t created, const Bytes& n, const Bytes& e, uint16_t validity,
                   uint8_t alg) {
  Bytes b{version, static_cast<uint8_t>(created >> 24), static_cast<uint8_t>(created >> 16),
          static_cast<uint8_t>(created >> 8), static_cast<uint8_t>(created)};
  // These two bytes shift what follows: the algorithm is at offset 7 before version 4 and at
  // offset 5 in version 4.
  if (version < 4) {
    b.push_back(static_cast<uint8_t>(validity >> 8));
    b.push_back(static_cast<uint8_t>(validity));
  }
  b.push_back(alg);
  append(b, mpi(n));
  append(b, mpi(e));
  return b;
}

Bytes subpacket(uint8_t type, const Bytes& data, bool critical) {
  Bytes b;
  // The length counts the type byte too. With 199 data bytes n is 200, v is 8 and the length is
  // written as C0 08. Only one- and two-byte lengths are produced, so n must not exceed 8383.
  size_t n = data.size() + 1;
  if (n < 192) {
    b.push_back(static_cast<uint8_t>(n));
  } else {
    size_t v = n - 192;
    b.push_back(static_cast<uint8_t>((v >> 8) + 192));
    b.push_back(static_cast<uint8_t>(v));
  }
  b.push_back(static_cast<uint8_t>(type | (critical ? 0x80 : 0)));
  append(b, data);
  return b;
}

Bytes v4_sig_body(uint8_t type, const Bytes& hashed, const Bytes& unhashed, uint8_t alg, uint8_t hash) {
  Bytes b{4, type, alg, hash, static_cast<uint8_t>(hashed.size() >> 8), static_cast<uint8_t>(hashed.size())};
  append(b, hashed);
  b.push_back(static_cast<uint8_t>(unhashed.size() >> 8));
  b.push_back(static_cast<uint8_t>(unhashed.size()));
  append(b, unhashed);
  // Fixed filler after the two areas: two bytes AB CD, then an MPI of one bit with value 1.
  // Nothing is really signed.
  append(b, Bytes{0xAB, 0xCD, 0x00, 0x01, 0x01});
  return b;
}

Bytes packet(uint8_t tag, const Bytes& body) {
  Bytes b;
  // The old form has four bits for the tag, so tag must be at most 15. Tag 6 gives 0x98, and with
  // a 300-byte body the header becomes 99 01 2C.
  uint8_t t = static_cast<uint8_t>(0x80 | (tag << 2));
  size_t n = body.size();
  if (n < 256) {
    b = {t, static_cast<uint8_t>(n)};
  } else if (n < 65536) {
    b = {static_cast<uint8_t>(t | 1), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  } else {
    b = {static_cast<uint8_t>(t | 2), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  append(b, body);
  return b;
}

}  // namespace owl::test
