/*
 * Builds OpenPGP public keyrings in memory, packet by packet, and can wrap them in ASCII armor
 * through the pipeline modules. The byte helpers write lengths and numbers big-endian, and the
 * packet and signature helpers stack on them. The larger builder works in two passes, because a
 * certification names its signer by key ID and takes its value sizes from the signer's key. Random
 * values come from generators with fixed seeds, so the same arguments give the same bytes, and
 * adding or reordering a draw changes everything after it.
 */
#include "bench_keyring.h"

#include <openssl/sha.h>

#include <array>
#include <memory>
#include <random>
#include <string>

#include "pipeline/armor_writer.h"
#include "pipeline/write_memory.h"

namespace owl::bench {

// Big-endian, low 16 bits of v kept. It writes both byte lengths and MPI bit counts, so callers
// must stay below 65,536.
void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
void put_packet(std::vector<uint8_t>& ring, uint8_t tag, const std::vector<uint8_t>& body) {
  // Bit 7 marks a packet, the tag sits in bits 2 to 5 and the low bits 01 announce a two-byte
  // length. Tag 6 gives 0x99, tag 13 gives 0xB5 and tag 2 gives 0x89; a tag must be below 16 to
  // fit.
  ring.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | 1));
  put16(ring, body.size());
  ring.insert(ring.end(), body.begin(), body.end());
}

std::array<uint8_t, 8> v4_key_id(const std::vector<uint8_t>& k) {
  // The hash covers 0x99, the two-byte length and the body, the same bytes put_packet writes for
  // tag 6.
  std::vector<uint8_t> h = {0x99};
  put16(h, k.size());
  h.insert(h.end(), k.begin(), k.end());
  uint8_t md[20];
  SHA1(h.data(), h.size(), md);
  std::array<uint8_t, 8> id{};
  // The ID is the last 8 of the 20 digest bytes.
  std::copy(md + 12, md + 20, id.begin());
  return id;
}

std::vector<uint8_t> v4_sig_head(uint8_t type, uint8_t pkalg, uint32_t created,
                                 const std::array<uint8_t, 8>& issuer) {
  std::vector<uint8_t> s = {4, type, pkalg, 2};
  // A subpacket length counts its type byte: 1 + 4 time bytes is 5 here, and 1 + 8 ID bytes is 9
  // for the issuer below. The area lengths written before them are therefore 6 and 10.
  std::vector<uint8_t> hashed = {5, 2};
  put32(hashed, created);
  put16(s, hashed.size());
  s.insert(s.end(), hashed.begin(), hashed.end());
  std::vector<uint8_t> unhashed = {9, 16};
  unhashed.insert(unhashed.end(), issuer.begin(), issuer.end());
  put16(s, unhashed.size());
  s.insert(s.end(), unhashed.begin(), unhashed.end());
  return s;
}

namespace {

using Bytes = std::vector<uint8_t>;



SyntheticRing make(size_t keys, bool with_trust) {
  std::mt19937_64 rng(2000);
  auto random_mpi = [&](Bytes& b, size_t bits) {
    put16(b, bits);
    const size_t start = b.size();
    for (size_t i = 0; i < (bits + 7) / 8; ++i) b.push_back(static_cast<uint8_t>(rng()));
    const unsigned top = static_cast<unsigned>((bits - 1) % 8);
    // Clears the bits above the declared length and sets the top one, so the MPI has exactly
    // `bits` bits. For 2047 bits, top is 6: the first byte is masked with 0x7F and gets 0x40. For
    // 1024 bits, top is 7 and 0x80 is set.
    b[start] = static_cast<uint8_t>((b[start] & ((2u << top) - 1)) | (1u << top));
  };
  // Bodies, IDs and algorithms are complete before any packet is written, since a signer may stand
  // later in the ring than the key it certifies.
  std::vector<Bytes> bodies(keys);
  std::vector<std::array<uint8_t, 8>> ids(keys);
  std::vector<uint8_t> algs(keys);
  for (size_t i = 0; i < keys; ++i) {
    Bytes& k = bodies[i];
    const bool dsa = (i & 1) != 0;
    // Bit 0 of the index picks the algorithm and bit 1 the size, so keys 0 to 3 are RSA 1024, DSA
    // 1024, RSA 2048 and DSA 2048, and then the pattern repeats.
    const size_t bits = (i & 2) != 0 ? 2048 : 1024;
    algs[i] = dsa ? 17 : 1;
    k.push_back(4);
    put32(k, 0x5A000000u + static_cast<uint32_t>(i));
    k.push_back(algs[i]);
    if (dsa) {
      // p and q odd, as for n below: a DSA key with an even one cannot be made, and its
      // signatures would stay unchecked (tried again at every opening) instead of costing
      // a verification each.
      random_mpi(k, bits);  // p
      k.back() |= 1;
      random_mpi(k, bits == 1024 ? 160 : 256);  // q
      k.back() |= 1;
      random_mpi(k, bits);  // g
      random_mpi(k, bits);                  // y
    } else {
      random_mpi(k, bits);  // n, odd as a modulus must be (an even one does not parse)
      k.back() |= 1;
      // The public exponent 65537 is 17 bits long and takes three bytes.
      put16(k, 17);
      k.insert(k.end(), {0x01, 0x00, 0x01});
    }
    ids[i] = v4_key_id(k);
  }
  auto signature = [&](uint8_t type, size_t signer, uint32_t created) {
    Bytes s = v4_sig_head(type, algs[signer], created, ids[signer]);
    // Two random bytes stand where the left 16 bits of the hash belong.
    s.push_back(static_cast<uint8_t>(rng()));
    s.push_back(static_cast<uint8_t>(rng()));
    // The signer's size is worked out again from its index, so this must stay in step with the
    // rule in the key loop above.
    const size_t bits = (signer & 2) != 0 ? 2048 : 1024;
    // One bit short of q or n, so that every value is in range and its check costs the
    // whole verification (it then fails, the values being random).
    if (algs[signer] == 17) {
      random_mpi(s, bits == 1024 ? 159 : 255);  // r
      random_mpi(s, bits == 1024 ? 159 : 255);  // s
    } else {
      random_mpi(s, bits - 1);
    }
    return s;
  };
  SyntheticRing ring;
  auto put_trust = [&](Bytes& b, uint8_t value) {
    // 0xB0 is an old-form header for tag 12 with a one-byte length, here 1.
    if (with_trust) b.insert(b.end(), {0xB0, 0x01, value});
  };
  for (size_t i = 0; i < keys; ++i) {
    put_packet(ring.bytes, 6, bodies[i]);
    put_trust(ring.bytes, 0);
    const std::string uid = "Key Holder " + std::to_string(i) + " <holder" + std::to_string(i) + "@example.org>";
    put_packet(ring.bytes, 13, Bytes(uid.begin(), uid.end()));
    put_trust(ring.bytes, 0);
    put_packet(ring.bytes, 2, signature(0x13, i, 0x5A100000u + static_cast<uint32_t>(i)));
    put_trust(ring.bytes, 0);
    ++ring.certifications;
    // Every fourth key gets two foreign certifications, so 2,000 keys carry 2,000 self-signatures
    // and 2,500 others.
    const size_t others = (i % 4 == 0) ? 2 : 1;
    for (size_t c = 0; c < others; ++c) {
      size_t signer = rng() % keys;
      // A key that drew itself takes the next one, wrapping at the end; this needs at least two
      // keys to find another signer.
      if (signer == i) signer = (signer + 1) % keys;
      put_packet(ring.bytes, 2, signature(0x10, signer, 0x5B000000u + static_cast<uint32_t>(rng() % 1000000)));
      put_trust(ring.bytes, 0);
      ++ring.certifications;
    }
  }
  ring.keys = keys;
  return ring;
}

}  // namespace

const SyntheticRing& synthetic_ring_2000() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  static const SyntheticRing ring = make(2000, true);
  return ring;
}

SyntheticRing make_synthetic_ring(size_t keys, bool with_trust) { return make(keys, with_trust); }

SyntheticRing make_flooded_key(size_t certifications, size_t extra_user_ids) {
  std::mt19937_64 rng(31);
  auto random_mpi = [&](Bytes& b, size_t bits) {
    put16(b, bits);
    const size_t start = b.size();
    for (size_t i = 0; i < (bits + 7) / 8; ++i) b.push_back(static_cast<uint8_t>(rng()));
    const unsigned top = static_cast<unsigned>((bits - 1) % 8);
    b[start] = static_cast<uint8_t>((b[start] & ((2u << top) - 1)) | (1u << top));
    // The modulus has to be odd; the signature values made here get the same low bit.
    b.back() |= 1;
  };
  Bytes key = {4};
  put32(key, 0x5A000000u);
  key.push_back(1);
  random_mpi(key, 2048);
  put16(key, 17);
  key.insert(key.end(), {0x01, 0x00, 0x01});
  const std::array<uint8_t, 8> id = v4_key_id(key);
  auto signature = [&](uint8_t type, const std::array<uint8_t, 8>& issuer, uint32_t created) {
    Bytes s = v4_sig_head(type, 1, created, issuer);
    s.push_back(static_cast<uint8_t>(rng()));
    s.push_back(static_cast<uint8_t>(rng()));
    random_mpi(s, 2047);  // below the modulus: the check costs the whole verification
    return s;
  };
  SyntheticRing ring;
  ring.keys = 1;
  put_packet(ring.bytes, 6, key);
  auto user_id = [&](size_t n) {
    const std::string uid = "Flooded Holder " + std::to_string(n) + " <flood" + std::to_string(n) + "@example.org>";
    put_packet(ring.bytes, 13, Bytes(uid.begin(), uid.end()));
    put_packet(ring.bytes, 2, signature(0x13, id, 0x5A100000u + static_cast<uint32_t>(n)));
    ++ring.certifications;
  };
  // User ID 0 goes first because certifications belong to the user ID they follow, so the flood
  // below lands on it.
  user_id(0);
  for (size_t c = 0; c < certifications; ++c) {
    std::array<uint8_t, 8> signer{};
    const uint64_t r = rng();
    for (size_t b = 0; b < 8; ++b) signer[b] = static_cast<uint8_t>(r >> (8 * b));
    put_packet(ring.bytes, 2, signature(0x10, signer, 0x5B000000u + static_cast<uint32_t>(c)));
    ++ring.certifications;
  }
  for (size_t u = 1; u <= extra_user_ids; ++u) user_id(u);
  return ring;
}

std::vector<uint8_t> armored_block(const std::vector<uint8_t>& packets) {
  // Radix-64 turns 3 bytes into 4 characters; the rest is room for line ends, header lines and the
  // checksum. 3,000 packet bytes get a buffer of 8,596.
  std::vector<uint8_t> out(packets.size() * 3 / 2 + 4096);
  std::unique_ptr<owl::PipeModule> head;
  // The chain is built from its tail: the memory sink first, then the armor writer in front of it.
  // mem is kept because the sink must be asked for its byte count after head has moved on.
  owl::PipeModule* mem = owl::create_write_memory(&head, out);
  if (mem == nullptr || owl::create_armor_writer(&head, nullptr, 3, nullptr, nullptr, 0, owl::kArmorAuto) == nullptr) {
    return {};
  }
  int32_t error = 0;
  owl::write_all(*head, packets, error);
  // sizeAdvise(0) comes after the last write and before the count is read; an error in either step
  // gives an empty result.
  if (error != 0 || head->sizeAdvise(0) != 0) return {};
  uint32_t total = 0;
  if (owl::annotate_query_u32(*mem, nullptr, 0x0041, total) != 0 || total > out.size()) return {};
  out.resize(total);
  return out;
}

}  // namespace owl::bench
