// Fetching packets back from the files that hold them, with the check that the bytes
// found still describe the object.
#include <gtest/gtest.h>

#include <vector>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/crc32.h"
#include "keydb/key_packet.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/ring_pool.h"
#include "keydb/sig_packet.h"

namespace owl {
namespace {

using test::Bytes;

// Counts reads, so a test can tell whether a packet came from the file.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::span<const uint8_t> bytes) : inner_(bytes) {}
  size_t read(std::span<uint8_t> out) override {
    // Counts calls, not bytes, so only equality or growth between two readings means anything.
    ++reads;
    return inner_.read(out);
  }
  int64_t tell() override { return inner_.tell(); }
  int32_t seek(int64_t p) override { return inner_.seek(p); }
  bool error() const override { return inner_.error(); }
  void clear_error() override { inner_.clear_error(); }
  bool at_end() const override { return inner_.at_end(); }
  int reads = 0;

 private:
  MemoryByteSource inner_;
};

// The top bit of the first byte is set, so the MPI bit count is exactly 256.
Bytes modulus() {
  Bytes n(32, 0x5A);
  n[0] = 0xC1;
  n[31] = 0x2B;  // odd
  return n;
}

// In version 3 this is 47 bytes: 8 fixed ones, 34 for the modulus and 5 for the exponent. Version
// 4 leaves out the validity of 30. Versions 2 and 3 differ in the first byte alone, which the
// version mismatch test depends on.
Bytes key_body(uint8_t version = 3) {
  return test::rsa_key_body(version, 0x30000000, modulus(), {0x01, 0x00, 0x01}, 30);
}

// The public body is an exact prefix, so a test can expect key_body back when the public part is
// cut out of a secret packet.
Bytes secret_body(uint8_t version = 3) {
  Bytes b = key_body(version);
  test::append(b, {0x00, 0x00, 0x08, 0xC3, 0x00, 0x08, 0xD5, 0x01, 0x02});  // opaque material
  return b;
}

// Layout: version, hashed length 5, type at offset 2, time 0x30000100, signer ID at offsets 7 to
// 14, then algorithm 1, hash 2, two check bytes and an eight-bit MPI. That makes 22 bytes.
Bytes v3_sig_body(const KeyId& signer, uint8_t type = 0x10) {
  Bytes b;
  b.reserve(22);
  for (uint8_t x : {uint8_t{3}, uint8_t{5}, type, uint8_t{0x30}, uint8_t{0}, uint8_t{1}, uint8_t{0}}) {
    b.push_back(x);
  }
  for (uint8_t x : signer) b.push_back(x);
  test::append(b, {1, 2, 0xAB, 0xCD, 0x00, 0x08, 0xFF});
  return b;
}

const Bytes kUserId = {'A', 'l', 'i', 'c', 'e', ' ', '<', 'a', '@', 'x', '>'};

// A keyring built by hand and read into a pool the way the reader does it.
class RingFetchTest : public testing::Test {
 protected:
  // Returns the offset where the packet's header starts, which is what set_position expects. Call
  // it before open(): growing the ring may move its storage away from the span the source was
  // given.
  int64_t add(uint8_t tag, const Bytes& body) {
    const int64_t at = static_cast<int64_t>(ring.size());
    test::append(ring, test::packet(tag, body));
    return at;
  }

  void open() {
    src = std::make_unique<CountingSource>(ring);
    file = pool.open_file(src.get());
    ASSERT_NE(file, nullptr);
  }

  RingKey* make_key(const Bytes& body, bool secret, int64_t at) {
    KeyInfo info;
    // A parse error doesn't stop the helper. The object is still made from whatever info holds and
    // is marked as badly parsed.
    const int32_t rc = parse_key(body, secret, info);
    RingKey* k = pool.new_key(info.algorithm, info.key_id);
    k->bits = info.bits;
    k->created = info.created;
    k->validity = info.validity;
    if (rc != 0) k->flags |= kRingFlagBadParse;
    EXPECT_EQ(pool.set_position(k, file, at), 0);
    return k;
  }

  RingSig* make_sig(RingObject* parent, const Bytes& body, int64_t at) {
    SigInfo info;
    const int32_t rc = parse_signature(body, info, kWantAll);
    // The signer is looked up by algorithm and key ID, so make the signing key first; otherwise a
    // placeholder takes its place.
    RingSig* s = pool.new_sig(parent, pool.find_or_make_signer(info.algorithm, info.signer));
    s->type = info.type;
    s->hashalg = info.hash_algorithm;
    s->version = info.version;
    s->validity = info.validity;
    s->created = info.created;
    if (rc != 0) s->flags |= kRingFlagBadParse;
    // Set for version 4 and for any hashed length other than 5. The version 3 bodies built here
    // carry 5 and leave it clear.
    if (info.version == 4 || info.hashed_length != 5) s->flags |= kRingFlagSigExtraLen;
    EXPECT_EQ(pool.set_position(s, file, at), 0);
    return s;
  }

  // A public ring: key, user ID, self-signature, an unknown packet.
  void build_public() {
    const int64_t k_at = add(kTagPublicKey, key_body());
    const int64_t n_at = add(kTagUserId, kUserId);
    KeyInfo info;
    // Parsed only to learn the key ID, so that the signature can name this very key as its signer.
    ASSERT_EQ(parse_key(key_body(), false, info), 0);
    const int64_t s_at = add(kTagSignature, v3_sig_body(info.key_id));
    const Bytes opaque = {1, 2, 3, 4, 5};
    const int64_t u_at = add(8, opaque);
    open();
    key = make_key(key_body(), false, k_at);
    // A user ID is described by its length and the CRC of its text; the text itself stays in the
    // file.
    name = pool.new_name(key, static_cast<uint32_t>(kUserId.size()), ring_crc32(kUserId));
    ASSERT_EQ(pool.set_position(name, file, n_at), 0);
    sig = make_sig(name, v3_sig_body(info.key_id), s_at);
    ASSERT_EQ(sig->signer(), key);
    // An unknown packet is kept by its header byte, here 0x80 | (8 << 2) = 0xA0, and the CRC of
    // its body.
    unknown = pool.new_unknown(key, ring[static_cast<size_t>(u_at)], ring_crc32(opaque));
    ASSERT_EQ(pool.set_position(unknown, file, u_at), 0);
    positions = {k_at, n_at, s_at, u_at};
  }

  // A failed fetch becomes an empty vector, so the comparison fails normally instead of reading a
  // value that isn't there.
  static Bytes bytes(const Result<std::span<const uint8_t>>& r) {
    return r.ok() ? Bytes(r.value().begin(), r.value().end()) : Bytes{};
  }

  RingPool pool;
  Bytes ring;
  std::unique_ptr<CountingSource> src;
  RingFile* file = nullptr;
  RingKey* key = nullptr;
  RingName* name = nullptr;
  RingSig* sig = nullptr;
  RingUnknown* unknown = nullptr;
  std::vector<int64_t> positions;
};

TEST_F(RingFetchTest, EveryKindComesBackAsStored) {
  build_public();
  KeyInfo info;
  ASSERT_EQ(parse_key(key_body(), false, info), 0);
  EXPECT_EQ(bytes(pool.fetch(key)), key_body());
  EXPECT_EQ(bytes(pool.fetch(name)), kUserId);
  EXPECT_EQ(bytes(pool.fetch(sig)), v3_sig_body(info.key_id));
  EXPECT_EQ(bytes(pool.fetch(unknown)), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(RingFetchTest, UserIdIsReadFromTheFileOnce) {
  build_public();
  ASSERT_EQ(bytes(pool.fetch(name)), kUserId);
  EXPECT_TRUE(name->is_cached());
  // Taken after the first fetch, so an equal count later proves that the second one did no reading
  // at all.
  const int reads = src->reads;
  ASSERT_EQ(bytes(pool.fetch(name)), kUserId);
  EXPECT_EQ(src->reads, reads);
  // Dropped by the purge, it is read again.
  EXPECT_TRUE(pool.purge());
  EXPECT_FALSE(name->is_cached());
  ASSERT_EQ(bytes(pool.fetch(name)), kUserId);
  EXPECT_GT(src->reads, reads);
}

struct Damage {
  const char* what;
  size_t packet;  // index into positions: 0 key, 1 user ID, 2 signature, 3 unknown
  size_t offset;  // byte after the packet header to change
};

class RingFetchDamage : public RingFetchTest, public testing::WithParamInterface<Damage> {};

TEST_P(RingFetchDamage, ChangedBytesAreABadPacket) {
  build_public();
  const Damage& d = GetParam();
  // The 2 skips the packet header: every body in build_public is under 256 bytes and so has a
  // one-byte length. The ring is changed in place, without resizing, so the open source sees the
  // new byte.
  ring[static_cast<size_t>(positions[d.packet]) + 2 + d.offset] ^= 0x01;
  RingObject* objects[] = {key, name, sig, unknown};
  auto r = pool.fetch(objects[d.packet]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), OWLERR_KEYIO_BADPKT);
  EXPECT_EQ(pool.last_error().code, OWLERR_KEYIO_BADPKT);
  EXPECT_EQ(pool.last_error().file, file);
  EXPECT_EQ(pool.last_error().position, positions[d.packet]);
  // Must hold whichever packet was damaged: the other kinds never load the user ID, and a damaged
  // user ID must not enter the cache.
  EXPECT_FALSE(name->is_cached());
  EXPECT_EQ(file->strings().bytes_used(), 0u);  // a user ID that failed is not kept
}

// Offset 4 is the last byte of the creation time. Offset 38 lies in the low eight bytes of the
// modulus (34 to 41), from which a version 3 key takes its ID. Offset 10 lies inside the signer
// ID.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RingFetchDamage,
    testing::Values(Damage{"key creation time", 0, 4}, Damage{"key modulus low bytes", 0, 38},
                    Damage{"user ID text", 1, 3}, Damage{"signature type", 2, 2},
                    Damage{"signer key ID", 2, 10}, Damage{"unknown body", 3, 0}),
    [](const testing::TestParamInfo<Damage>& i) {
      std::string s = i.param.what;
      // GoogleTest allows only letters, digits and underscores in parameter names.
      for (char& c : s) {
        if (c == ' ') c = '_';
      }
      return s;
    });

TEST_F(RingFetchTest, WrongTagShortBodyAndBadPositionAreReported) {
  build_public();
  // The user ID's position now points at the signature.
  ASSERT_EQ(pool.set_position(name, file, positions[2]), 0);
  auto r = pool.fetch(name);
  EXPECT_EQ(r.code(), OWLERR_KEYIO_BADPKT);
  // set_position accepts an offset beyond the end; the error comes only when the packet is
  // fetched.
  ASSERT_EQ(pool.set_position(name, file, static_cast<int64_t>(ring.size()) + 5), 0);
  EXPECT_EQ(pool.fetch(name).code(), OWLERR_KEYIO_SEEKING);
  EXPECT_EQ(pool.last_error().position, static_cast<int64_t>(ring.size()) + 5);
  // The file ends inside the unknown packet's body.
  ring.resize(ring.size() - 2);
  // A new source is needed because the old one was given the ring's former size. The assignment
  // destroys the old source, so the file must get the new stream before anything is fetched.
  src = std::make_unique<CountingSource>(ring);
  file->set_stream(src.get());
  EXPECT_EQ(pool.fetch(unknown).code(), OWLERR_KEYIO_EOF);
  // A key that no file holds any more has nowhere to be read from.
  RingKey* placeholder = pool.find_or_make_signer(17, KeyId{9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_FALSE(pool.fetch(placeholder).ok());
}

TEST_F(RingFetchTest, KeyOnlyInASecretRingIsReadFromItsSecretPacket) {
  const int64_t at = add(kTagSecretKey, secret_body());
  open();
  RingKey* k = make_key(secret_body(), true, at);
  RingSecret* s = pool.new_secret(k, ring_crc32(secret_body()));
  // The key and its secret share one offset, since a single packet holds both.
  ASSERT_EQ(pool.set_position(s, file, at), 0);
  EXPECT_EQ(bytes(pool.fetch(k)), key_body());  // only the public part
  EXPECT_EQ(bytes(pool.fetch(s)), secret_body());
}

TEST_F(RingFetchTest, SecretWithTheVersionMismatchIsPresentedAsVersionTwo) {
  // The file holds version 3; the secret was identified by its version 2 form.
  const int64_t at = add(kTagSecretKey, secret_body(3));
  open();
  RingKey* k = make_key(secret_body(3), true, at);
  // The CRC covers the version 2 body while the file holds version 3, so the stored bytes match
  // only once their first byte is presented as 2.
  RingSecret* s = pool.new_secret(k, ring_crc32(secret_body(2)));
  // This flag is what lets fetch try the other version; the end of the test clears it to show
  // that.
  s->flags |= kRingFlagBadParse;
  ASSERT_EQ(pool.set_position(s, file, at), 0);
  EXPECT_EQ(bytes(pool.fetch(s)), secret_body(2));
  Bytes pub = key_body(2);
  EXPECT_EQ(bytes(pool.fetch(k)), pub);
  // Without the status bit the same mismatch is a bad packet.
  s->flags &= static_cast<uint8_t>(~kRingFlagBadParse);
  EXPECT_EQ(pool.fetch(s).code(), OWLERR_KEYIO_BADPKT);
}

}  // namespace
}  // namespace owl
