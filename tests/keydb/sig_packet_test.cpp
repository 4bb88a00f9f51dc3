/*
 * Checks how the body of a signature packet is turned into a SigInfo, and how single subpackets
 * are looked up in a version 4 body. Real signatures come from the fixture files; the others are
 * assembled byte by byte, version 3 by v3_sig and version 4 by v4_sig_body from a hashed and an
 * unhashed area, then altered with plus, cut and set. Several tests read the signer and creation
 * time after an error code, because parse_signature fills in what it could read even when it
 * refuses the packet. The last test uses byte offsets into kGood, so the two have to change
 * together.
 */
#include "keydb/sig_packet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "env/errors.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

using test::Bytes;
using test::from_hex;
using test::subpacket;
using test::to_hex;
using test::v4_sig_body;

// The namespace constants are built at start-up in order of definition, so this one and kIssuer
// have to stay above kGoodHashed and kGood, which are made from them.
const Bytes kTime = {0x5A, 0x00, 0x00, 0x00};
const Bytes kIssuer = from_hex("0102030405060708");

TEST(ParseSignature, EveryFixtureSignatureParses) {
  const char* files[] = {"alice-bob-carol.pkr", "alice-dsa1024-elg2048.pkr", "dave-rsa1024.pkr",
                         "erin-rsa2048.pkr", "frank-two-uids.pkr", "grace-revoked.pkr",
                         "heidi-expired.pkr", "ivan-revoked-subkey.pkr", "oscar-v3-rsa1024.pkr",
                         "oscar-v2-rsa1024.pkr", "all-public.pkr", "alice-secret-cast5-iterated.skr"};
  for (const char* f : files) {
    for (const auto& p : test::split_packets(test::read_keydb_file(f))) {
      if (p.tag != kTagSignature) continue;
      SigInfo s;
      EXPECT_EQ(parse_signature(p.body, s), 0) << f;
      // True of these fixtures, not of signatures in general: their version 4 packets use SHA-1
      // (2) and the older versions MD5 (1). A fixture with another digest would need a different
      // expectation.
      EXPECT_EQ(s.hash_algorithm, s.version == 4 ? 2 : 1) << f;
      EXPECT_NE(s.created, 0u) << f;
      EXPECT_NE(s.signer, KeyId{}) << f;
    }
  }
}

TEST(ParseSignature, FixtureFields) {
  auto packets = test::split_packets(test::read_keydb_file("oscar-v3-rsa1024.pkr"));
  SigInfo s;
  ASSERT_EQ(parse_signature(test::nth_body(packets, kTagSignature), s), 0);
  EXPECT_EQ(s.version, 3);
  EXPECT_EQ(s.type, 0x10);
  // A version 3 signature hashes the type byte and the four-byte creation time: 1 + 4 = 5.
  EXPECT_EQ(s.hashed_length, 5u);
  EXPECT_EQ(to_hex(s.signer), "C0262A4255205B67");

  packets = test::split_packets(test::read_keydb_file("alice-bob-carol.pkr"));
  // Bob's user ID carries Bob's self-signature, then Alice's certification.
  ASSERT_EQ(parse_signature(test::nth_body(packets, kTagSignature, 3), s), 0);
  // Index 3 counts from 0, so this is the fourth signature packet of the ring. The signer is
  // Alice's DSA key, hence algorithm 17 below, though the user ID is Bob's.
  EXPECT_EQ(s.type, 0x10);
  EXPECT_EQ(to_hex(s.signer), "6F1140C465A36D5D");
  EXPECT_EQ(s.algorithm, 17);

  packets = test::split_packets(test::read_keydb_file("heidi-expired.pkr"));
  // The self-signature's key expiration is in its hashed area, read by find_subpacket.
  Bytes self = test::nth_body(packets, kTagSignature);
  // The match's data points into self, so the body is held in a named variable that outlives the
  // search. The data is big-endian seconds after the key's creation: 0x00015180 is 86400, one day.
  auto found = find_subpacket(self, kSubKeyExpiration, 0);
  ASSERT_TRUE(found.match);
  EXPECT_TRUE(found.match->hashed);
  EXPECT_EQ(to_hex(found.match->data), "00015180");
  EXPECT_NE(found.created, 0u);
}

// Builds a version 3 RSA or DSA body: version, hashed length l, type, four bytes of time, l - 5
// zero bytes, key ID, two algorithm bytes, two bytes of the hash and an 8-bit MPI. The key ID
// therefore starts at 2 + l, and l = 5 gives 22 bytes in all. An l below 5 would not match the
// bytes written.
Bytes v3_sig(uint8_t l, uint8_t alg = 1) {
  Bytes b{3, l, 0x10, 0x5A, 0, 0, 1};
  for (int i = 5; i < l; ++i) b.push_back(0);  // validity bytes and more hashed material
  test::append(b, kIssuer);
  test::append(b, Bytes{alg, 1, 0xAA, 0xBB, 0x00, 0x08, 0xFF});
  return b;
}

TEST(ParseSignature, Version3HashedLength) {
  SigInfo s;
  EXPECT_EQ(parse_signature(v3_sig(5), s, kWantKeyId | kWantCreated), 0);
  EXPECT_EQ(to_hex(s.signer), "0102030405060708");
  // The two extra hashed bytes, at offsets 7 and 8, hold the validity in days, big-endian. With
  // the kWantKeyId and kWantCreated flags the parser refuses this length; the call without flags
  // accepts the same body and reports the validity.
  Bytes seven = v3_sig(7);
  seven[7] = 0;
  seven[8] = 10;  // ten days
  EXPECT_EQ(parse_signature(seven, s, kWantKeyId | kWantCreated), OWLERR_SIG_EXTRALEN);
  ASSERT_EQ(parse_signature(seven, s), 0);
  EXPECT_EQ(s.hashed_length, 7u);
  EXPECT_EQ(s.validity, 10);
  EXPECT_EQ(to_hex(s.signer), "0102030405060708");  // read at offset 9
  EXPECT_EQ(s.created, 0x5A000001u);
}

// One body and the exact code parse_signature has to return for it. The name becomes part of the
// test's name, so it must be unique and use just letters, digits and underscores.
struct SigCase {
  const char* name;
  Bytes body;
  int32_t result;
};

// googletest finds this through the parameter's namespace, so it has to stay in the same one as
// SigCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const SigCase& c, std::ostream* os) { *os << c.name; }

class BadSignatures : public testing::TestWithParam<SigCase> {};

TEST_P(BadSignatures, GiveTheirCode) {
  SigInfo s;
  EXPECT_EQ(parse_signature(GetParam().body, s), GetParam().result);
}

// This helper and the next two take the body by value and return the changed copy, so shared
// constants such as kGood keep their contents.
Bytes plus(Bytes b, const Bytes& more) {
  test::append(b, more);
  return b;
}
// n must not exceed the size: resize would then pad with zeros instead of cutting.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
// The index is not range-checked, so it must be below b.size().
Bytes set(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}

// The fingerprint subpacket (33) is filled with 7s, so its version byte is not 4 and it yields no
// key ID; the signer comes from the unhashed issuer. It also precedes the creation time, so the
// parser has to step over its 23 bytes first.
const Bytes kGoodHashed = plus(subpacket(33, Bytes(21, 7)), subpacket(2, kTime));
const Bytes kGood = v4_sig_body(0x13, kGoodHashed, subpacket(16, kIssuer));

// A subpacket's length counts its type byte. 255 opens the five-byte form: 255, 0, 0, 0, 9 covers
// the type and eight issuer bytes and parses, while 255, 0, 0, 1, 9 claims 265 bytes and overruns.
// {9, 20} claims nine bytes where one is left, and {0} has no room for a type. An overrun inside
// an area gives OWLERR_SIG_BADEXTRA; an area or MPI running past the body gives OWLERR_SIG_SHORT.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSignatures,
    testing::Values(
        SigCase{"good_any_order", kGood, 0},
        SigCase{"issuer_only_unhashed", v4_sig_body(0x10, subpacket(2, kTime), subpacket(16, kIssuer)), 0},
        SigCase{"critical_creation_hashed", v4_sig_body(0x10, subpacket(2, kTime, true), subpacket(16, kIssuer)), 0},
        SigCase{"critical_issuer_hashed", v4_sig_body(0x10, plus(subpacket(2, kTime), subpacket(16, kIssuer, true)), {}), 0},
        SigCase{"empty", {}, OWLERR_SIG_SHORT},
        SigCase{"version5", set(kGood, 0, 5), OWLERR_SIG_VERSION},
        SigCase{"no_issuer", v4_sig_body(0x10, subpacket(2, kTime), {}), OWLERR_SIG_BADEXTRA},
        SigCase{"critical_unknown", v4_sig_body(0x10, plus(kGoodHashed, subpacket(20, {1, 2}, true)), subpacket(16, kIssuer)), OWLERR_SIG_BADEXTRA},
        SigCase{"critical_unhashed", v4_sig_body(0x10, kGoodHashed, subpacket(16, kIssuer, true)), OWLERR_SIG_BADEXTRA},
        SigCase{"critical_long_issuer", v4_sig_body(0x10, plus(subpacket(2, kTime), subpacket(16, plus(kIssuer, {9}), true)), {}), OWLERR_SIG_BADEXTRA},
        SigCase{"expiration_unhashed", v4_sig_body(0x10, kGoodHashed, plus(subpacket(3, kTime), subpacket(16, kIssuer))), OWLERR_SIG_BADEXTRA},
        SigCase{"no_hashed_creation", v4_sig_body(0x10, {}, plus(subpacket(2, kTime), subpacket(16, kIssuer))), OWLERR_SIG_BADEXTRA},
        SigCase{"critical_known_in_unhashed", v4_sig_body(0x10, kGoodHashed, plus(subpacket(16, kIssuer), subpacket(27, {3}, true))), OWLERR_SIG_BADEXTRA},
        SigCase{"creation_3_bytes", v4_sig_body(0x10, subpacket(2, {1, 2, 3}), subpacket(16, kIssuer)), OWLERR_SIG_BADEXTRA},
        SigCase{"issuer_7_bytes", v4_sig_body(0x10, kGoodHashed, subpacket(16, Bytes(7, 1))), OWLERR_SIG_BADEXTRA},
        SigCase{"zero_length_subpacket", v4_sig_body(0x10, plus(kGoodHashed, {0}), subpacket(16, kIssuer)), OWLERR_SIG_BADEXTRA},
        SigCase{"five_byte_subpacket_length_cut", v4_sig_body(0x10, plus(kGoodHashed, {255, 0}), subpacket(16, kIssuer)), OWLERR_SIG_BADEXTRA},
        SigCase{"five_byte_subpacket_length", v4_sig_body(0x10, kGoodHashed, plus(Bytes{255, 0, 0, 0, 9, 16}, kIssuer)), 0},
        SigCase{"five_byte_subpacket_overruns", v4_sig_body(0x10, kGoodHashed, plus(Bytes{255, 0, 0, 1, 9, 16}, kIssuer)), OWLERR_SIG_BADEXTRA},
        SigCase{"subpacket_overruns", v4_sig_body(0x10, plus(kGoodHashed, {9, 20}), subpacket(16, kIssuer)), OWLERR_SIG_BADEXTRA},
        SigCase{"area_overruns", set(kGood, 5, 200), OWLERR_SIG_SHORT},
        SigCase{"truncated_mpi", cut(kGood, kGood.size() - 1), OWLERR_SIG_SHORT},
        SigCase{"rsa_extra_byte", plus(kGood, {0}), OWLERR_SIG_LONG},
        SigCase{"bad_mpi", set(kGood, kGood.size() - 1, 0x03), OWLERR_SIG_MPI},
        SigCase{"v3_rsa_long", plus(v3_sig(5), {0}), OWLERR_SIG_LONG},
        SigCase{"v3_rsa_short", cut(v3_sig(5), 20), OWLERR_SIG_SHORT},
        SigCase{"v3_dsa_not_length_checked", plus(v3_sig(5, 17), {0, 1, 1}), 0},
        SigCase{"v3_cut_in_key_id", cut(v3_sig(5), 10), OWLERR_SIG_SHORT}),
    [](const testing::TestParamInfo<SigCase>& i) { return std::string(i.param.name); });

// A critical subpacket is an error only when its meaning is unknown here (RFC 2440
// section 5.2.3.1), or when it constrains what this system does not enforce.
TEST(ParseSignature, CriticalSubpacketsByType) {
  // Types 2 and 16 are in neither list, since each body built below already carries both; their
  // critical forms are among the BadSignatures cases.
  const uint8_t known[] = {3, 4, 7, 9, 10, 11, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32, 33};
  const uint8_t refused[] = {1, 5, 6, 8, 12, 13, 14, 15, 17, 18, 19, 20, 31, 34, 100, 127};
  for (uint8_t type : known) {
    SigInfo s;
    // The same four bytes serve for each type, so the type alone decides between the two loops.
    // Read as an expiration (type 3) they are 86400 seconds.
    const Bytes hashed = plus(subpacket(2, kTime), subpacket(type, {0, 1, 0x51, 0x80}, true));
    EXPECT_EQ(parse_signature(v4_sig_body(0x10, hashed, subpacket(16, kIssuer)), s), 0) << int{type};
  }
  for (uint8_t type : refused) {
    SigInfo s;
    const Bytes hashed = plus(subpacket(2, kTime), subpacket(type, {0, 1, 0x51, 0x80}, true));
    EXPECT_EQ(parse_signature(v4_sig_body(0x10, hashed, subpacket(16, kIssuer)), s), OWLERR_SIG_BADEXTRA)
        << int{type};
    // The signature is not valid, but it still says who made it and when.
    EXPECT_EQ(to_hex(s.signer), "0102030405060708") << int{type};
    EXPECT_EQ(s.created, 0x5A000000u) << int{type};
  }
  // The same holds for an issuer read after a broken part of the hashed area.
  SigInfo s;
  // The length 9 promises a type and eight data bytes, but just the type follows. The creation
  // time read before the break is kept, and the parser still goes on to the unhashed area, where
  // the issuer is.
  const Bytes broken = plus(subpacket(2, kTime), {9, 20});  // a subpacket running past its area
  EXPECT_EQ(parse_signature(v4_sig_body(0x10, broken, subpacket(16, kIssuer)), s), OWLERR_SIG_BADEXTRA);
  EXPECT_EQ(to_hex(s.signer), "0102030405060708");
  EXPECT_EQ(s.created, 0x5A000000u);
}

// What is signed wins: the hashed issuer over an unhashed one, the issuer key ID over an
// issuer fingerprint, and an unhashed creation time never counts.
TEST(ParseSignature, HashedAreaTakesPrecedence) {
  const Bytes other = from_hex("1112131415161718");
  // A version 4 fingerprint subpacket is the version byte and 20 bytes of fingerprint, whose last
  // eight are the key ID: here 12 filler bytes and 2122232425262728.
  Bytes fingerprint = {4};
  for (int i = 0; i < 12; ++i) fingerprint.push_back(0xEE);
  test::append(fingerprint, from_hex("2122232425262728"));
  // The first two rows swap kIssuer and other between the areas, so the area has to decide, not
  // the value.
  struct Case {
    const char* name;
    Bytes hashed, unhashed;
    const char* signer;
  } cases[] = {
      {"hashed_over_unhashed", plus(subpacket(2, kTime), subpacket(16, kIssuer)), subpacket(16, other),
       "0102030405060708"},
      {"hashed_after_unhashed_order", plus(subpacket(2, kTime), subpacket(16, other)), subpacket(16, kIssuer),
       "1112131415161718"},
      {"unhashed_only", subpacket(2, kTime), subpacket(16, other), "1112131415161718"},
      {"hashed_fingerprint_over_unhashed_id", plus(subpacket(2, kTime), subpacket(33, fingerprint)),
       subpacket(16, other), "2122232425262728"},
      {"id_over_fingerprint", plus(plus(subpacket(2, kTime), subpacket(16, kIssuer)), subpacket(33, fingerprint)),
       {}, "0102030405060708"},
      {"fingerprint_alone", subpacket(2, kTime), subpacket(33, fingerprint), "2122232425262728"},
      // A longer issuer key ID that is not critical: the key ID is its last 8 bytes.
      {"long_issuer_last_eight", plus(subpacket(2, kTime), subpacket(16, plus(from_hex("A1A2A3"), kIssuer))), {},
       "0102030405060708"},
  };
  for (const Case& c : cases) {
    SigInfo s;
    EXPECT_EQ(parse_signature(v4_sig_body(0x10, c.hashed, c.unhashed), s), 0) << c.name;
    EXPECT_EQ(to_hex(s.signer), c.signer) << c.name;
  }
  // A version 5 fingerprint does not give a version 4 key ID.
  SigInfo s;
  // A version byte and 32 bytes of fingerprint. Nothing else names the issuer, so the parse fails
  // as it does for a signature without one.
  Bytes v5(33, 0x33);
  v5[0] = 5;
  EXPECT_EQ(parse_signature(v4_sig_body(0x10, subpacket(2, kTime), subpacket(33, v5)), s), OWLERR_SIG_BADEXTRA);
  // No hashed creation time: invalid, and the unhashed one is not taken.
  EXPECT_EQ(parse_signature(v4_sig_body(0x10, subpacket(16, kIssuer), subpacket(2, kTime)), s),
            OWLERR_SIG_BADEXTRA);
  EXPECT_EQ(s.created, 0u);
  EXPECT_EQ(to_hex(s.signer), "0102030405060708");
}

TEST(ParseSignature, ExpirationRules) {
  SigInfo s;
  // Rounded up to whole days, never 0.
  Bytes hashed = plus(subpacket(3, {0, 0, 0, 1}), subpacket(2, kTime));  // expiration before creation
  ASSERT_EQ(parse_signature(v4_sig_body(0x10, hashed, subpacket(16, kIssuer)), s), 0);
  EXPECT_EQ(s.validity, 1);
  // 0x15181 is 86401 seconds: 86400 fill the first day, and the one left over starts a second.
  hashed = plus(subpacket(2, kTime), subpacket(3, {0, 0x01, 0x51, 0x81}));  // one day and a second
  ASSERT_EQ(parse_signature(v4_sig_body(0x10, hashed, subpacket(16, kIssuer)), s), 0);
  EXPECT_EQ(s.validity, 2);
  // No creation time in the hashed area: the unhashed one does not make it count.
  EXPECT_EQ(parse_signature(v4_sig_body(0x10, subpacket(3, {0, 1, 0, 0}),
                                        plus(subpacket(2, kTime), subpacket(16, kIssuer))), s),
            OWLERR_SIG_BADEXTRA);
  // s still held a validity of 2 from the parse before, so the zeros also show that old results do
  // not survive a failed parse.
  EXPECT_EQ(s.validity, 0);
  EXPECT_EQ(s.created, 0u);
  // A critical expiration is understood and counts.
  hashed = plus(subpacket(2, kTime), subpacket(3, {0, 0x01, 0x51, 0x80}, true));
  ASSERT_EQ(parse_signature(v4_sig_body(0x10, hashed, subpacket(16, kIssuer)), s), 0);
  EXPECT_EQ(s.validity, 1);
  // A creation time added to the unhashed area does not replace the signed one (it would
  // move the expiration, and the signature would still verify).
  ASSERT_EQ(parse_signature(v4_sig_body(0x10, plus(subpacket(2, kTime), subpacket(3, {0, 1, 0x51, 0x80})),
                                        plus(subpacket(2, {0x7F, 0, 0, 0}), subpacket(16, kIssuer))), s), 0);
  EXPECT_EQ(s.created, 0x5A000000u);
  EXPECT_EQ(s.validity, 1);
  EXPECT_EQ(expiration_days(0), 0);
  // 4294967295 / 86400 is about 49710.3, rounded up to 49711. Adding 86399 before dividing would
  // wrap in 32 bits and give 0.
  EXPECT_EQ(expiration_days(0xFFFFFFFFu), 49711);
}

TEST(FindSubpacket, HashedFirstThenUnhashed) {
  Bytes body = v4_sig_body(0x13, plus(subpacket(20, {1}), subpacket(2, kTime)),
                           plus(subpacket(0x80 | 20, {2}), subpacket(16, kIssuer)));
  // The third argument picks the match, counted from 0 through the hashed area and then the
  // unhashed one. Bit 0x80 of the type byte is the critical flag and takes no part in the
  // comparison, so both subpackets count as type 20.
  auto r = find_subpacket(body, 20, 0);
  ASSERT_TRUE(r.match);
  EXPECT_TRUE(r.match->hashed);
  EXPECT_EQ(r.match->data[0], 1);
  r = find_subpacket(body, 20, 1);
  ASSERT_TRUE(r.match);
  EXPECT_FALSE(r.match->hashed);
  EXPECT_TRUE(r.match->critical);
  EXPECT_EQ(r.match->data[0], 2);
  EXPECT_EQ(r.created, 0x5A000000u);
  r = find_subpacket(body, 20, 2);
  EXPECT_FALSE(r.match);
  // Index 2 is past the last match, yet matches still gives the total found.
  EXPECT_EQ(r.matches, 2u);
  EXPECT_FALSE(find_subpacket(v3_sig(5), 2, 0).match);
  // Offset 6 is the first subpacket's length. 250 opens the two-byte form, which with the next
  // byte, 20, gives (250 - 192) * 256 + 20 + 192 = 15060, far past the area, so the creation time
  // behind it is not found.
  EXPECT_FALSE(find_subpacket(set(body, 6, 250), 2, 0).match);
}

// A subpacket found in a body lies inside it.
void expect_inside(const SubpacketSearch& found, const Bytes& body) {
  // A damaged body may give no match. If there is one, its data must be a view into body and not a
  // copy, which is why callers pass a body that is still alive.
  if (!found.match) return;
  const uint8_t* begin = found.match->data.data();
  EXPECT_TRUE(begin >= body.data() && begin + found.match->data.size() <= body.data() + body.size());
}

TEST(ParseSignature, EveryTruncationAndByteFlipIsHandled) {
  SigInfo good;
  ASSERT_EQ(parse_signature(kGood, good), 0);
  // The loop ends one byte before the full size, so each body tried is a strict prefix, starting
  // with the empty one, and has to be refused.
  for (size_t n = 0; n < kGood.size(); ++n) {
    SigInfo s;
    Bytes part = cut(kGood, n);
    EXPECT_LT(parse_signature(part, s), 0) << n;
    expect_inside(find_subpacket(part, 16, 0), part);
  }
  // kGood: version, type, algorithms, hashed length (2), subpacket 33 (length, type, 21
  // bytes), creation time (length, type, 4 bytes), unhashed length (2), issuer (length,
  // type, 8 bytes), 2 bytes of the hash, the MPI.
  const size_t unknown_data = 8, time_data = 6 + 23 + 2;
  // kGoodHashed is 23 + 6 = 29 bytes, so the time's data starts at 31, the issuer's at 6 + 29 + 4
  // = 39, and the two hash bytes are at 47 and 48.
  const size_t issuer_data = 6 + kGoodHashed.size() + 4, hash_left = issuer_data + 8;
  const int32_t codes[] = {0, OWLERR_SIG_SHORT, OWLERR_SIG_VERSION, OWLERR_SIG_EXTRALEN,
                           OWLERR_SIG_MPI, OWLERR_SIG_LONG, OWLERR_SIG_BADEXTRA};
  for (size_t i = 0; i < kGood.size(); ++i) {
    // On a subpacket's length byte these reach different decodings: 0 is an empty subpacket, 0xC0
    // opens the two-byte form and 0xFF the five-byte form.
    for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, uint8_t{0xC0}}) {
      Bytes b = set(kGood, i, v);
      SigInfo s;
      int32_t rc = parse_signature(b, s);
      EXPECT_NE(std::find(std::begin(codes), std::end(codes), rc), std::end(codes)) << i << " " << rc;
      expect_inside(find_subpacket(b, 2, 0), b);
      expect_inside(find_subpacket(b, 16, 0), b);
      if (i == 0) {
        EXPECT_EQ(rc, OWLERR_SIG_VERSION);
      }
      // Bytes the parser only copies: the result follows them and nothing else moves.
      const bool in_time = i >= time_data && i < time_data + 4;
      const bool in_issuer = i >= issuer_data && i < issuer_data + 8;
      // The fingerprint's version byte is inert just because none of the three values is 4. A 4
      // there would make a hashed version 4 fingerprint, which wins over the unhashed issuer, and
      // the signer would become 0707070707070707.
      const bool inert = (i >= unknown_data && i < unknown_data + 21) || i == hash_left || i == hash_left + 1;
      // Changed length, public-key algorithm and MPI bytes can be refused in different ways, so
      // for them the test asks no more than a listed code and matches inside the body.
      if (!(i == 1 || i == 3 || in_time || in_issuer || inert)) continue;
      ASSERT_EQ(rc, 0) << i;
      // The type and the hash algorithm are reported as found: even 0xFF parses, so a caller
      // cannot take a result of 0 to mean that the digest is supported.
      EXPECT_EQ(s.type, b[1]) << i;
      EXPECT_EQ(s.hash_algorithm, b[3]) << i;
      EXPECT_EQ(s.algorithm, good.algorithm) << i;
      EXPECT_EQ(s.hashed_length, good.hashed_length) << i;
      uint32_t created = 0;
      for (size_t k = 0; k < 4; ++k) created = created << 8 | b[time_data + k];
      EXPECT_EQ(s.created, created) << i;
      EXPECT_EQ(to_hex(s.signer), to_hex(b.data() + issuer_data, 8)) << i;
    }
  }
}

}  // namespace
}  // namespace owl
