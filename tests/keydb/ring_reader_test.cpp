#include "keydb/ring_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/trust.h"

namespace owl {
namespace {

using test::append;
using test::Bytes;
using test::packet;

// A pool with the buffers its files are read from (they must outlive the files).
class Reader : public testing::Test {
 protected:
  RingFile* open(const Bytes& bytes, bool trusted = false, int32_t* rc_out = nullptr) {
    buffers_.push_back(std::make_unique<Bytes>(bytes));
    sources_.push_back(std::make_unique<MemoryByteSource>(*buffers_.back()));
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool_, sources_.back().get(), trusted, &rc);
    if (rc_out != nullptr) *rc_out = rc;
    return f;
  }
  RingFile* open_fixture(const char* name, bool trusted = false) {
    int32_t rc = 1;
    RingFile* f = open(test::read_keydb_file(name), trusted, &rc);
    EXPECT_EQ(rc, 0) << name;
    return f;
  }
  static std::vector<int32_t> troubles(const RingFile* f) {
    std::vector<int32_t> codes;
    for (const RingTrouble* t = f->troubles(); t != nullptr; t = t->next) codes.push_back(t->code);
    return codes;
  }
  static const RingTrouble* first_trouble(const RingFile* f, int32_t code) {
    for (const RingTrouble* t = f->troubles(); t != nullptr; t = t->next) {
      if (t->code == code) return t;
    }
    return nullptr;
  }
  RingKey* key(const char* id_hex) {
    Bytes id = test::from_hex(id_hex);
    for (uint8_t alg : {1, 16, 17}) {
      if (RingKey* k = pool_.find_key_in_pool(alg, std::span<const uint8_t, 8>(id.data(), 8))) return k;
    }
    return nullptr;
  }
  static std::vector<test::RawPacket> packets(const char* name) {
    return test::split_packets(test::read_keydb_file(name));
  }
  static Bytes join(const std::vector<test::RawPacket>& ps, size_t from = 0, size_t to = SIZE_MAX) {
    Bytes out;
    for (size_t i = from; i < ps.size() && i < to; ++i) append(out, packet(ps[i].tag, ps[i].body));
    return out;
  }

  RingPool pool_;
  std::vector<std::unique_ptr<Bytes>> buffers_;
  std::vector<std::unique_ptr<MemoryByteSource>> sources_;
};

const Bytes kTrustByte = packet(kTagTrust, {0x00});

TEST_F(Reader, EmptyFileOpensWithoutTroubles) {
  int32_t rc = 1;
  RingFile* f = open({}, true, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(f->troubles(), nullptr);
  EXPECT_FALSE(f->dirty());
  EXPECT_FALSE(f->incomplete());
  EXPECT_EQ(f->count().total, 0u);
}

struct FixtureCounts {
  const char* file;
  size_t keys, subkeys, names, sigs, secrets;
};

class ReaderFixtures : public Reader, public testing::WithParamInterface<FixtureCounts> {};

TEST_P(ReaderFixtures, ReadCleanlyAndTwiceDuplicateNothing) {
  const FixtureCounts& c = GetParam();
  RingFile* f = open_fixture(c.file);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(troubles(f).empty()) << c.file;
  EXPECT_FALSE(f->dirty());
  RingCounts n = f->count();
  EXPECT_EQ(n.keys, c.keys);
  EXPECT_EQ(n.subkeys, c.subkeys);
  EXPECT_EQ(n.by_kind[3], c.names);
  EXPECT_EQ(n.by_kind[4], c.sigs);
  EXPECT_EQ(n.by_kind[2], c.secrets);
  const size_t objects = pool_.object_count();

  RingFile* again = open_fixture(c.file);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, f);
  EXPECT_TRUE(troubles(again).empty());
  EXPECT_EQ(pool_.object_count(), objects);
  RingCounts m = again->count();
  EXPECT_EQ(m.total, n.total);
  // Every object of the first file is in the second.
  for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
    if (f->is_member(k)) {
      EXPECT_TRUE(again->is_member(k));
    }
  }
}

void PrintTo(const FixtureCounts& c, std::ostream* os) { *os << c.file; }

INSTANTIATE_TEST_SUITE_P(
    Peer, ReaderFixtures,
    testing::Values(FixtureCounts{"alice-dsa1024-elg2048.pkr", 1, 1, 1, 2, 0},
                    FixtureCounts{"alice-bob-carol.pkr", 3, 2, 3, 7, 0},
                    FixtureCounts{"dave-rsa1024.pkr", 1, 0, 1, 1, 0},
                    FixtureCounts{"erin-rsa2048.pkr", 1, 1, 1, 2, 0},
                    FixtureCounts{"frank-two-uids.pkr", 1, 0, 2, 2, 0},
                    FixtureCounts{"grace-revoked.pkr", 1, 0, 1, 2, 0},
                    FixtureCounts{"heidi-expired.pkr", 1, 0, 1, 1, 0},
                    FixtureCounts{"ivan-revoked-subkey.pkr", 1, 2, 1, 4, 0},
                    FixtureCounts{"all-public.pkr", 9, 5, 10, 19, 0},
                    FixtureCounts{"oscar-v2-rsa1024.pkr", 1, 0, 1, 1, 0},
                    FixtureCounts{"oscar-v3-rsa1024.pkr", 1, 0, 1, 1, 0},
                    FixtureCounts{"alice-secret-clear.skr", 1, 1, 1, 2, 2},
                    FixtureCounts{"alice-secret-cast5-iterated.skr", 1, 1, 1, 2, 2},
                    FixtureCounts{"dave-secret-clear.skr", 1, 0, 1, 1, 1},
                    FixtureCounts{"dave-secret-cast5-simple.skr", 1, 0, 1, 1, 1},
                    FixtureCounts{"dave-secret-3des-simple.skr", 1, 0, 1, 1, 1}));

TEST_F(Reader, SecretRingMergesWithThePublicRing) {
  RingFile* pub = open_fixture("all-public.pkr", true);
  const size_t before = pool_.object_count();
  RingFile* sec = open_fixture("alice-secret-clear.skr", true);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(sec, nullptr);
  EXPECT_TRUE(troubles(sec).empty());
  // Only the two secrets are new; the key, subkey, user ID and signatures are shared.
  EXPECT_EQ(pool_.object_count(), before + 2);
  RingKey* alice = key("6F1140C465A36D5D");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(pub->is_member(alice) && sec->is_member(alice));
  ASSERT_NE(alice->first_child(), nullptr);
  EXPECT_TRUE(alice->first_child()->is_secret());  // a secret goes first
  EXPECT_EQ(pool_.files_with_secret(alice), sec->mask());
}

TEST_F(Reader, KeyIdsFollowTheVersionRule) {
  open_fixture("all-public.pkr");
  open_fixture("oscar-v3-rsa1024.pkr");
  for (const char* id : {"6F1140C465A36D5D", "1226585B222BF43D", "11A847CD08E92B33", "749FBF3C9FBA9858",
                         "BCE6D6992E50A6BB", "0F595E1C7514C340", "BCBD609B6D20693A", "A3FE709B0B532592",
                         "F3E7A17953945574", "987AAB24EA9E15E3", "FE1F0E10A9FEA215", "1BB9F4721195BCFD",
                         "F705513F7EFE2C73", "C989CC460F5775AD", "C0262A4255205B67"}) {
    RingKey* k = key(id);
    ASSERT_NE(k, nullptr) << id;
    EXPECT_NE(k->mask, 0) << id;  // a real key, not a placeholder
    EXPECT_FALSE(k->bad_parse()) << id;
  }
  // Bob's user ID is certified by Alice: the signer link is Alice's key object.
  RingKey* bob = key("BCBD609B6D20693A");
  int signers_alice = 0;
  for (RingObject* c = bob->first_child(); c != nullptr; c = c->next) {
    if (!c->is_name()) continue;
    for (RingObject* s = c->first_child(); s != nullptr; s = s->next) signers_alice += as_sig(s)->signer() == key("6F1140C465A36D5D");
  }
  EXPECT_EQ(signers_alice, 1);
}

// A version 4 elliptic-curve key (Ed25519, the sample key of RFC 9580 appendix A.3) keeps
// the key ID its peers name it by, so that its self-signature and the certifications it
// made point at it rather than at a placeholder.
TEST_F(Reader, ForeignVersion4KeyKeepsItsSignatureLinks) {
  Bytes ed = test::split_packets(test::read_keydb_file("ed25519-v4-sample.pkr")).at(0).body;
  const Bytes ed_id = test::from_hex("8CFDE12197965A9A");
  const Bytes issuer = test::subpacket(16, ed_id);
  const Bytes created = test::subpacket(2, {0x5A, 0, 0, 0});
  Bytes ring = packet(kTagPublicKey, ed);
  append(ring, packet(kTagUserId, {'e', 'd'}));
  append(ring, packet(kTagSignature, test::v4_sig_body(0x13, created, issuer, 22, 8)));
  auto dave = packets("dave-rsa1024.pkr");
  append(ring, join(dave));
  append(ring, packet(kTagSignature, test::v4_sig_body(0x10, created, issuer, 22, 8)));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(troubles(f).empty());
  RingKey* k = pool_.find_key_in_pool(22, std::span<const uint8_t, 8>(ed_id.data(), 8));
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(f->is_member(k));
  EXPECT_FALSE(k->bad_parse());
  EXPECT_EQ(k->bits, 255);
  std::vector<const RingSig*> by_ed;
  for (RingKey* top : {k, key("11A847CD08E92B33")}) {
    ASSERT_NE(top, nullptr);
    for (RingObject* c = top->first_child(); c != nullptr; c = c->next) {
      for (RingObject* s = c->first_child(); s != nullptr; s = s->next) {
        if (s->is_sig() && as_sig(s)->signer() == k) by_ed.push_back(as_sig(s));
      }
    }
  }
  EXPECT_EQ(by_ed.size(), 2u);  // its self-signature and its certification of Dave
  EXPECT_EQ(pool_.object_count(), 7u);  // no placeholder beside the real key
}

TEST_F(Reader, LeadingSignatureIsATroubleAndReadingGoesOn) {
  auto ps = packets("dave-rsa1024.pkr");
  Bytes ring = packet(kTagSignature, test::nth_body(ps, kTagSignature));
  append(ring, join(ps));
  int32_t rc = 1;
  RingFile* f = open(ring, false, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(troubles(f), std::vector<int32_t>{OWLERR_TROUBLE_UNXSIG});
  EXPECT_TRUE(f->dirty());
  EXPECT_EQ(f->count().keys, 1u);
  EXPECT_EQ(f->count().by_kind[4], 1u);
}

TEST_F(Reader, BadFirstHeaderFailsTheOpenLaterOneEndsTheRead) {
  int32_t rc = 0;
  EXPECT_EQ(open({0x7F, 0x00}, false, &rc), nullptr);
  EXPECT_EQ(rc, OWLERR_KEYIO_BADPKT);
  EXPECT_EQ(pool_.last_error().code, OWLERR_KEYIO_BADPKT);
  EXPECT_EQ(pool_.last_error().position, 0);
  EXPECT_EQ(pool_.file_mask(), kMemoryFileMask);  // the slot was given back

  for (Bytes bad : {Bytes{0x7F, 0x00}, Bytes{0xC6, 0xE1, 0x00}, Bytes{0x9B, 0x00}}) {
    Bytes ring = test::read_keydb_file("dave-rsa1024.pkr");
    const size_t good = ring.size();
    append(ring, bad);
    append(ring, test::read_keydb_file("erin-rsa2048.pkr"));
    RingFile* f = open(ring, false, &rc);
    ASSERT_NE(f, nullptr);
    EXPECT_LT(rc, 0);
    const RingTrouble* t = f->troubles();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->code, rc);
    EXPECT_EQ(t->position, static_cast<int64_t>(good));
    EXPECT_TRUE(f->incomplete());
    EXPECT_TRUE(f->dirty());
    EXPECT_EQ(f->count().keys, 1u);  // Dave; Erin was never seen
    ASSERT_EQ(pool_.close_file(f), 0);
  }
}

TEST_F(Reader, ShortBodyIsAReadFailureThatKeepsTheFile) {
  Bytes ring = test::read_keydb_file("dave-rsa1024.pkr");
  Bytes erin = test::read_keydb_file("erin-rsa2048.pkr");
  append(ring, Bytes(erin.begin(), erin.begin() + 40));
  int32_t rc = 0;
  RingFile* f = open(ring, false, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rc, OWLERR_KEYIO_EOF);
  EXPECT_TRUE(f->incomplete());
  EXPECT_EQ(f->count().keys, 1u);
}

TEST_F(Reader, OversizeKeySkipsEverythingUpToTheNextKey) {
  auto dave = packets("dave-rsa1024.pkr");
  auto erin = packets("erin-rsa2048.pkr");
  Bytes ring = join(dave);
  Bytes big(4097, 0x04);
  append(ring, packet(kTagPublicKey, big));
  append(ring, join(erin, 1));  // Erin's user ID, signatures and subkey follow the big key
  append(ring, join(packets("frank-two-uids.pkr")));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  const RingTrouble* t = first_trouble(f, OWLERR_TROUBLE_KEY2BIG);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->number, 4097u);
  EXPECT_EQ(troubles(f).size(), 1u);
  EXPECT_TRUE(f->dirty());
  RingCounts n = f->count();
  EXPECT_EQ(n.keys, 2u);       // Dave and Frank
  EXPECT_EQ(n.subkeys, 0u);    // Erin's subkey was not attached to Dave
  EXPECT_EQ(n.by_kind[3], 3u);  // Dave's and Frank's user IDs only
  EXPECT_EQ(key("BCE6D6992E50A6BB"), nullptr);
}

TEST_F(Reader, RejectedSubkeyTakesWhatFollowsItUpToTheNextSubkey) {
  auto erin = packets("erin-rsa2048.pkr");  // key, user ID, signature, subkey, binding
  auto dave = packets("dave-rsa1024.pkr");
  Bytes ring = join(erin);
  append(ring, packet(kTagPublicSubkey, Bytes(4097, 4)));
  append(ring, packet(17, {1, 2, 3}));                   // an unknown packet, then
  append(ring, packet(kTagSignature, dave[2].body));     // the big subkey's "binding"
  append(ring, join(packets("ivan-revoked-subkey.pkr"), 6, 8));  // another subkey and its binding
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), std::vector<int32_t>{OWLERR_TROUBLE_KEY2BIG});
  RingKey* sub = key("BCE6D6992E50A6BB");
  ASSERT_NE(sub, nullptr);
  size_t sigs = 0;
  for (RingObject* c = sub->first_child(); c != nullptr; c = c->next) sigs += c->is_sig();
  EXPECT_EQ(sigs, 1u);  // only its own binding
  RingCounts n = f->count();
  EXPECT_EQ(n.subkeys, 2u);
  EXPECT_EQ(n.by_kind[4], 3u);
  EXPECT_EQ(n.by_kind[5], 0u);
}

TEST_F(Reader, DuplicateKeyIdRejectsTheKeyAndWhatFollowsIt) {
  auto oscar = packets("oscar-v3-rsa1024.pkr");
  RingFile* first = open(join(oscar));
  ASSERT_NE(first, nullptr);
  // Same key ID (same modulus) but another creation time: a different key.
  Bytes other = oscar[0].body;
  other[4] ^= 1;
  Bytes ring = packet(kTagPublicKey, other);
  append(ring, join(oscar, 1));
  append(ring, join(packets("erin-rsa2048.pkr"), 3));  // a subkey packet after it
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), std::vector<int32_t>{OWLERR_TROUBLE_DUPKEYID});
  EXPECT_TRUE(f->dirty());
  EXPECT_EQ(f->count().total, 0u);
}

// Oversize, misplaced and repeated packets: each is one trouble (with the length as its
// number where one is given) and costs only what depends on it.
struct TroubleCase {
  const char* name;
  Bytes ring;
  std::vector<int32_t> troubles;
  uint32_t number;  // of the first trouble
  size_t names, sigs, secrets, unknown;
};

void PrintTo(const TroubleCase& c, std::ostream* os) { *os << c.name; }

class ReaderTroubles : public Reader, public testing::WithParamInterface<TroubleCase> {};

TEST_P(ReaderTroubles, AreRecordedAndReadingGoesOn) {
  const TroubleCase& c = GetParam();
  int32_t rc = 1;
  RingFile* f = open(c.ring, false, &rc);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(troubles(f), c.troubles);
  ASSERT_NE(f->troubles(), nullptr);
  EXPECT_EQ(f->troubles()->number, c.number);
  EXPECT_TRUE(f->dirty());
  RingCounts n = f->count();
  EXPECT_EQ(n.keys, 1u);
  EXPECT_EQ(n.by_kind[3], c.names);
  EXPECT_EQ(n.by_kind[4], c.sigs);
  EXPECT_EQ(n.by_kind[2], c.secrets);
  EXPECT_EQ(n.by_kind[5], c.unknown);
}

std::vector<TroubleCase> trouble_cases() {
  auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  const Bytes key = packet(kTagPublicKey, dave[0].body);
  const Bytes name = packet(kTagUserId, dave[1].body);
  const Bytes sig = packet(kTagSignature, dave[2].body);
  const Bytes attr = packet(17, {0x01, 0x02, 0x03});
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
  };
  const Bytes secret_ring = test::read_keydb_file("dave-secret-clear.skr");
  return {
      // A signature above 64 KiB is kept opaque in its place, without its trust packet.
      {"sig2big", cat({key, name, packet(kTagSignature, Bytes(65537, 4)), kTrustByte, sig}),
       {OWLERR_TROUBLE_SIG2BIG}, 65537, 1, 1, 0, 1},
      // A user ID above 1024 bytes takes its signatures with it.
      {"name2big", cat({key, packet(kTagUserId, Bytes(1025, 'x')), sig, name}), {OWLERR_TROUBLE_NAME2BIG}, 1025,
       1, 0, 0, 0},
      {"unxunk", cat({attr, key, name, sig}), {OWLERR_TROUBLE_UNXUNK}, 0, 1, 1, 0, 0},
      {"dupunk", cat({key, name, attr, sig, attr}),
       {OWLERR_TROUBLE_UNKPKTBYTE, OWLERR_TROUBLE_DUPUNK, OWLERR_TROUBLE_UNKPKTBYTE}, 0x80 | (17 << 2), 1, 1, 0, 1},
      {"dupsec", cat({secret_ring, secret_ring}),
       {OWLERR_TROUBLE_DUPSEC, OWLERR_TROUBLE_DUPNAME, OWLERR_TROUBLE_DUPSIG}, 0, 1, 1, 1, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderTroubles, testing::ValuesIn(trouble_cases()),
                         [](const testing::TestParamInfo<TroubleCase>& i) { return std::string(i.param.name); });

// A stream that fails (as a disk would) once a given number of bytes has been read.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::span<const uint8_t> bytes, size_t good) : inner_(bytes), good_(good) {}
  size_t read(std::span<uint8_t> out) override {
    const size_t pos = static_cast<size_t>(inner_.tell());
    const size_t n = pos >= good_ ? 0 : inner_.read(out.first(std::min(out.size(), good_ - pos)));
    if (n < out.size()) error_ = true, errno_ = 5;  // EIO, kept as a C stream keeps errno
    return n;
  }
  int64_t tell() override { return inner_.tell(); }
  int32_t seek(int64_t p) override { return inner_.seek(p); }
  bool error() const override { return error_; }
  void clear_error() override { error_ = false; }
  bool at_end() const override { return inner_.at_end(); }
  int system_error() const override { return errno_; }

 private:
  MemoryByteSource inner_;
  size_t good_;
  bool error_ = false;
  int errno_ = 0;
};

TEST_F(Reader, ReadErrorInsideAKeyKeepsWhatWasRead) {
  Bytes ring = test::read_keydb_file("dave-rsa1024.pkr");
  const size_t dave = ring.size();
  append(ring, test::read_keydb_file("erin-rsa2048.pkr"));
  for (size_t good : {dave, dave + 10}) {  // at a header, inside a body
    FailingSource src(ring, good);
    int32_t rc = 1;
    RingPool pool;
    RingFile* f = open_ring_file(pool, &src, false, &rc);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rc, OWLERR_KEYIO_READING);
    ASSERT_NE(f->troubles(), nullptr);
    EXPECT_EQ(f->troubles()->code, OWLERR_KEYIO_READING);
    EXPECT_EQ(f->troubles()->number, 5u);
    EXPECT_EQ(f->troubles()->position, static_cast<int64_t>(dave));
    EXPECT_TRUE(f->incomplete());
    EXPECT_GE(f->count().keys, 1u);
  }
  // A header that cannot be read before the first key fails the open.
  FailingSource src(ring, 1);
  int32_t rc = 1;
  RingPool pool;
  EXPECT_EQ(open_ring_file(pool, &src, false, &rc), nullptr);
  EXPECT_EQ(rc, OWLERR_KEYIO_READING);
}

TEST_F(Reader, TrustPackets) {
  auto dave = packets("dave-rsa1024.pkr");
  // key, trust; user ID, trust of two bytes; signature, trust, trust.
  Bytes ring = packet(kTagPublicKey, dave[0].body);
  append(ring, packet(kTagTrust, {0x87}));
  append(ring, packet(kTagUserId, dave[1].body));
  append(ring, packet(kTagTrust, {0x03, 0x00}));
  append(ring, packet(kTagSignature, dave[2].body));
  append(ring, packet(kTagTrust, {0x67}));
  append(ring, packet(kTagTrust, {0x67}));
  RingFile* f = open(ring, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), (std::vector<int32_t>{OWLERR_TROUBLE_BADTRUST, OWLERR_TROUBLE_UNXTRUST}));
  RingKey* k = key("11A847CD08E92B33");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->trust_valid());
  EXPECT_EQ(k->trust, 0x87);
  RingObject* name = k->first_child();
  ASSERT_TRUE(name != nullptr && name->is_name());
  EXPECT_FALSE(name->trust_valid());
  ASSERT_NE(name->first_child(), nullptr);
  EXPECT_EQ(name->first_child()->trust, 0x67);

  // The same packets read as an untrusted key file leave fresh objects untouched.
  RingPool other;
  MemoryByteSource src(ring);
  int32_t rc = 1;
  RingFile* g = open_ring_file(other, &src, false, &rc);
  ASSERT_NE(g, nullptr);
  Bytes id = test::from_hex("11A847CD08E92B33");
  RingKey* k2 = other.find_key_in_pool(1, std::span<const uint8_t, 8>(id.data(), 8));
  ASSERT_NE(k2, nullptr);
  EXPECT_FALSE(k2->trust_valid());
  EXPECT_EQ(k2->trust, 0);
}

TEST_F(Reader, TrustChangedAndMissingTrust) {
  auto dave = packets("dave-rsa1024.pkr");
  Bytes with_trust;
  for (const auto& p : dave) {
    append(with_trust, packet(p.tag, p.body));
    append(with_trust, packet(kTagTrust, {0x01}));
  }
  RingFile* a = open(with_trust, true);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->trust_changed());
  Bytes changed = with_trust;
  changed.back() = 0x02;  // the signature's trust byte differs
  RingFile* b = open(changed, true);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->trust_changed());
  EXPECT_FALSE(b->dirty());
  RingFile* c = open(join(dave), true);  // no trust packets at all
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->trust_changed());
}

Bytes heidi_with_trust(uint8_t sig_trust, bool trust_after_other) {
  auto ps = test::split_packets(test::read_keydb_file("heidi-expired.pkr"));
  Bytes ring;
  for (const auto& p : ps) {
    append(ring, packet(p.tag, p.body));
    if (p.tag == kTagSignature) {
      if (trust_after_other) append(ring, packet(kTagUserId, {'x'}));
      append(ring, packet(kTagTrust, {sig_trust}));
    }
  }
  return ring;
}

TEST_F(Reader, KeyExpirationIsTakenFromAVerifiedSelfSignatureOnly) {
  RingFile* f = open(heidi_with_trust(0x67, false), true);
  ASSERT_NE(f, nullptr);
  RingKey* k = key("FE1F0E10A9FEA215");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(key_expiration(pool_, k), int64_t{k->created} + 86400);
  ASSERT_EQ(pool_.close_file(f), 0);

  RingPool p2;
  for (auto [trust, other] : {std::pair{uint8_t{0x27}, false}, std::pair{uint8_t{0x67}, true}}) {
    Bytes ring = heidi_with_trust(trust, other);
    MemoryByteSource src(ring);
    int32_t rc = 1;
    RingPool pool;
    ASSERT_NE(open_ring_file(pool, &src, true, &rc), nullptr);
    Bytes id = test::from_hex("FE1F0E10A9FEA215");
    RingKey* h = pool.find_key_in_pool(1, std::span<const uint8_t, 8>(id.data(), 8));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(key_expiration(pool, h), 0) << int(trust) << other;  // not verified, or not its trust packet
  }
}

TEST_F(Reader, UnknownPacketsAreKeptUpToOneMebibyte) {
  Bytes ring = test::read_keydb_file("dave-rsa1024.pkr");
  // A packet of a private tag (60) with a five-octet new-form length.
  Bytes attr(6000, 0x5A);
  ring.insert(ring.end(), {0xFC, 0xFF, 0x00, 0x00, 0x17, 0x70});
  append(ring, attr);
  Bytes huge = {0xFC, 0xFF, 0x00, 0x10, 0x00, 0x01};  // 1 MiB + 1
  append(ring, huge);
  ring.resize(ring.size() + (1u << 20) + 1, 0);
  append(ring, packet(kTagUserId, {'y'}));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), (std::vector<int32_t>{OWLERR_TROUBLE_UNKPKTBYTE, OWLERR_TROUBLE_UNK2BIG}));
  const RingTrouble* t = f->troubles();
  EXPECT_EQ(t->number, 0xFCu);
  ASSERT_NE(t->object, nullptr);
  EXPECT_TRUE(t->object->is_unknown());
  EXPECT_EQ(as_unknown(t->object)->tag, 0xFC);
  EXPECT_EQ(f->count().by_kind[5], 1u);
  EXPECT_EQ(f->count().by_kind[3], 2u);  // the user ID after the skipped packet is read
  // Read again: the unknown object is reused.
  RingFile* g = open(ring);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->is_member(t->object));
  EXPECT_EQ(g->count().by_kind[5], 1u);
}

// A user attribute (tag 17) stands at the user-ID level with its own certifications; an
// unknown packet between signatures keeps its place among them.
TEST_F(Reader, UserAttributesAndUnknownPacketsKeepTheirPlace) {
  auto dave = packets("dave-rsa1024.pkr");  // key, user ID, self-signature
  const Bytes& sig = dave[2].body;
  const Bytes photo = {0x10, 0x00, 0x01, 0x01, 0xFF, 0xD8, 0xFF, 0xE0};  // an image subpacket
  Bytes attr_packet = {0xD1, static_cast<uint8_t>(photo.size())};
  append(attr_packet, photo);
  Bytes ring = join(dave, 0, 3);
  append(ring, kTrustByte);
  append(ring, attr_packet);
  append(ring, kTrustByte);  // a trust packet may follow an attribute
  append(ring, packet(kTagSignature, sig));
  append(ring, Bytes{0xFC, 0x01, 0x42});  // a private tag between two signatures
  Bytes sig2 = sig;
  sig2.back() ^= 0x01;  // another signature by the same key
  append(ring, packet(kTagSignature, sig2));
  append(ring, packet(kTagUserId, photo));  // a user ID with the attribute's bytes
  RingFile* f = open(ring, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), (std::vector<int32_t>{OWLERR_TROUBLE_UNKPKTBYTE}));

  RingKey* k = pool_.keys();
  std::vector<RingObject*> kids;
  for (RingObject* c = k->first_child(); c != nullptr; c = c->next) kids.push_back(c);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_TRUE(kids[0]->is_user_id());
  ASSERT_TRUE(kids[1]->is_attribute());
  EXPECT_TRUE(kids[1]->is_name());
  EXPECT_FALSE(kids[1]->is_user_id());
  EXPECT_TRUE(kids[2]->is_user_id());  // the same bytes as a user ID are another object
  const RingName* attr = as_name(kids[1]);
  EXPECT_EQ(attr->length, photo.size());
  EXPECT_EQ(attr->cert_hash_octet(), 0xD1);
  EXPECT_EQ(as_name(kids[0])->cert_hash_octet(), 0xB4);
  EXPECT_FALSE(attr->is_cached());
  EXPECT_TRUE(attr->trust_valid());
  // Its signatures lie beneath it, in file order around the unknown packet.
  const RingObject* a = attr->first_child();
  ASSERT_TRUE(a != nullptr && a->is_sig());
  ASSERT_TRUE(a->next != nullptr && a->next->is_unknown());
  ASSERT_TRUE(a->next->next != nullptr && a->next->next->is_sig());
  EXPECT_EQ(a->next->next->next, nullptr);
  EXPECT_EQ(kids[0]->first_child()->next, nullptr);  // the user ID keeps only its own

  auto body = pool_.fetch(attr);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Bytes(body->begin(), body->end()), photo);
  EXPECT_FALSE(attr->is_cached());

  // Read again: every object is found again, nothing is new.
  const size_t objects = pool_.object_count();
  RingFile* g = open(ring, true);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(troubles(g), (std::vector<int32_t>{OWLERR_TROUBLE_UNKPKTBYTE}));
  EXPECT_EQ(pool_.object_count(), objects);
  EXPECT_TRUE(g->is_member(attr));
}

// The packet buffer holds no secret key once reading ends, once a secret has been used,
// nor beyond the public part when a key is read from its secret packet.
TEST_F(Reader, SecretKeysAreWipedFromThePacketBuffer) {
  const size_t length = test::split_packets(test::read_keydb_file("dave-secret-clear.skr")).at(0).body.size();
  const auto zero = [&](size_t n) {
    const uint8_t* p = pool_.packet_buffer(0);
    return p != nullptr && std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
  };
  RingFile* f = open_fixture("dave-secret-clear.skr");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(zero(length));
  RingKey* k = key("11A847CD08E92B33");
  ASSERT_NE(k, nullptr);
  RingObject* secret = k->first_child();
  ASSERT_TRUE(secret != nullptr && secret->is_secret());
  {
    PacketBufferWipe wipe(pool_);
    auto body = pool_.fetch(secret);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), length);
    EXPECT_FALSE(zero(length));
  }
  EXPECT_TRUE(zero(length));
  auto pub = pool_.fetch(k);  // every file holding the key holds its secret
  ASSERT_TRUE(pub.ok());
  ASSERT_LT(pub->size(), length);
  EXPECT_FALSE(zero(pub->size()));
  const uint8_t* p = pool_.packet_buffer(0);
  EXPECT_TRUE(std::all_of(p + pub->size(), p + length, [](uint8_t b) { return b == 0; }));
  // The next fetch wipes what came before, even one that needs no buffer (a cached user ID).
  RingObject* name = secret->next;
  ASSERT_TRUE(name != nullptr && name->is_user_id() && as_name(name)->is_cached());
  ASSERT_TRUE(pool_.fetch(name).ok());
  EXPECT_TRUE(zero(length));
}

TEST_F(Reader, NewFormTag16IsSkippedAndMarksTheFileDirty) {
  Bytes ring = test::read_keydb_file("dave-rsa1024.pkr");
  append(ring, {0xD0, 0x02, 0x01, 0x02});
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(troubles(f).empty());
  EXPECT_TRUE(f->dirty());
}

TEST_F(Reader, BareKeyOnlyWhenAnotherKeyFollows) {
  auto dave = packets("dave-rsa1024.pkr");
  auto frank = packets("frank-two-uids.pkr");
  Bytes ring = packet(kTagPublicKey, dave[0].body);
  append(ring, packet(kTagPublicKey, frank[0].body));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), std::vector<int32_t>{OWLERR_TROUBLE_BAREKEY});
  EXPECT_EQ(f->troubles()->object, key("11A847CD08E92B33"));
  EXPECT_EQ(f->troubles()->position, 0);
  EXPECT_FALSE(f->dirty());

  // A rejected key between the bare key and the next one: the bare key is reported once.
  auto oscar = packets("oscar-v3-rsa1024.pkr");
  Bytes other = oscar[0].body;
  other[4] ^= 1;  // Oscar's key ID, another creation time
  ring = join(oscar);
  append(ring, packet(kTagPublicKey, dave[0].body));
  append(ring, packet(kTagPublicKey, other));
  append(ring, join(oscar, 1));
  append(ring, join(frank));
  RingPool pool;
  MemoryByteSource src(ring);
  int32_t rc = 1;
  RingFile* g = open_ring_file(pool, &src, false, &rc);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(troubles(g), (std::vector<int32_t>{OWLERR_TROUBLE_BAREKEY, OWLERR_TROUBLE_DUPKEYID}));
  EXPECT_EQ(g->count().keys, 3u);
  EXPECT_EQ(g->count().by_kind[3], 3u);  // Oscar's and Frank's user IDs, none attached to Dave
}

TEST_F(Reader, DuplicatesWithinOneFile) {
  auto dave = packets("dave-rsa1024.pkr");
  Bytes ring = join(dave);
  append(ring, join(dave));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), (std::vector<int32_t>{OWLERR_TROUBLE_DUPKEY, OWLERR_TROUBLE_DUPNAME,
                                                OWLERR_TROUBLE_DUPSIG}));
  EXPECT_EQ(f->count().total, 3u);
}

TEST_F(Reader, SubkeyBeforeAnyKeyAndUserIdBeforeAnyKey) {
  auto erin = packets("erin-rsa2048.pkr");
  Bytes ring = packet(kTagPublicSubkey, erin[3].body);
  append(ring, packet(kTagSignature, erin[4].body));
  append(ring, packet(kTagUserId, erin[1].body));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), (std::vector<int32_t>{OWLERR_TROUBLE_UNXSUBKEY, OWLERR_TROUBLE_UNXNAME}));
}

TEST_F(Reader, VersionByteTwoAgainstThree) {
  RingFile* v3 = open_fixture("oscar-v3-rsa1024.pkr");
  ASSERT_NE(v3, nullptr);
  RingFile* v2 = open(test::read_keydb_file("oscar-v2-rsa1024.pkr"));
  ASSERT_NE(v2, nullptr);
  // A public key without secrets: the version 2 copy is another key to us.
  EXPECT_EQ(troubles(v2), std::vector<int32_t>{OWLERR_TROUBLE_DUPKEYID});
}

TEST_F(Reader, SignerUnknownBecomesAPlaceholderThenTheRealKey) {
  RingFile* abc = open_fixture("alice-bob-carol.pkr");
  ASSERT_NE(abc, nullptr);
  // Read only Bob (certified by Alice) into a fresh pool: Alice is a placeholder.
  RingPool pool;
  auto ps = packets("alice-bob-carol.pkr");
  Bytes bob = join(ps, 5, 9);
  MemoryByteSource src(bob);
  int32_t rc = 1;
  RingFile* f = open_ring_file(pool, &src, false, &rc);
  ASSERT_NE(f, nullptr);
  Bytes alice_id = test::from_hex("6F1140C465A36D5D");
  RingKey* alice = pool.find_key_in_pool(17, std::span<const uint8_t, 8>(alice_id.data(), 8));
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->mask, 0);
  Bytes alice_ring = join(ps, 0, 5);
  MemoryByteSource src2(alice_ring);
  RingFile* g = open_ring_file(pool, &src2, false, &rc);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(troubles(g).empty());
  EXPECT_EQ(pool.find_key_in_pool(17, std::span<const uint8_t, 8>(alice_id.data(), 8)), alice);
  EXPECT_TRUE(g->is_member(alice));
  EXPECT_EQ(alice->bits, 1024);
}

TEST_F(Reader, SignerSeenOnlyAsSignerThenReadAsSubkey) {
  // A signature names a key that is later read as a subkey.
  auto alice = packets("alice-dsa1024-elg2048.pkr");
  auto dave = packets("dave-rsa1024.pkr");
  // Dave's user ID with a signature whose issuer is Alice's subkey.
  Bytes sig = test::v4_sig_body(0x10, test::subpacket(2, {0x5A, 0, 0, 0}),
                                test::subpacket(16, test::from_hex("1226585B222BF43D")), 16);
  Bytes ring = join(dave);
  append(ring, packet(kTagSignature, sig));
  append(ring, join(alice));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), std::vector<int32_t>{OWLERR_TROUBLE_SIGSUBKEY});
  RingKey* sub = key("1226585B222BF43D");
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->is_subkey());
  EXPECT_EQ(sub->parent(), key("6F1140C465A36D5D"));
}


Bytes with_version(Bytes body, uint8_t v) {
  body[0] = v;
  return body;
}

TEST_F(Reader, SecretStoredWithVersionThreeThenReadAsTwo) {
  auto oscar = packets("oscar-v3-rsa1024.pkr");
  Bytes secret3 = oscar[0].body;
  append(secret3, {0x00, 0x00, 0x08, 0x55, 0x00, 0x55});  // unprotected, one small MPI, checksum
  Bytes a = packet(kTagSecretKey, secret3);
  append(a, packet(kTagUserId, oscar[1].body));
  RingFile* fa = open(a);
  ASSERT_NE(fa, nullptr);
  EXPECT_TRUE(troubles(fa).empty());
  RingFile* fb = open(packet(kTagSecretKey, with_version(secret3, 2)));
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(troubles(fb), std::vector<int32_t>{OWLERR_TROUBLE_VERSION_BUG_PREV});
  EXPECT_FALSE(fb->dirty());
  RingKey* k = key("C0262A4255205B67");
  ASSERT_NE(k, nullptr);
  int secrets = 0, marked = 0;
  for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
    if (!c->is_secret()) continue;
    ++secrets;
    marked += fa->is_member(c) && c->bad_parse();
  }
  EXPECT_EQ(secrets, 2);
  EXPECT_EQ(marked, 1);  // the version 3 copy is to be written back as version 3
}

TEST_F(Reader, SecretReadAsThreeAfterAVersionTwoPublicKey) {
  auto oscar = packets("oscar-v2-rsa1024.pkr");
  Bytes pub = packet(kTagPublicKey, oscar[0].body);
  append(pub, packet(kTagTrust, {0x87}));
  append(pub, packet(kTagUserId, oscar[1].body));
  append(pub, packet(kTagTrust, {0x03}));
  RingFile* fp = open(pub, true);
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(troubles(fp).empty());
  Bytes secret3 = with_version(oscar[0].body, 3);
  append(secret3, {0x00, 0x00, 0x08, 0x55, 0x00, 0x55});
  const Bytes sec = packet(kTagSecretKey, secret3);
  RingFile* fs = open(sec, true);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(troubles(fs), std::vector<int32_t>{OWLERR_TROUBLE_VERSION_BUG_CUR});
  RingKey* k = key("C0262A4255205B67");
  ASSERT_NE(k, nullptr);
  RingObject* s = k->first_child();
  ASSERT_TRUE(s != nullptr && s->is_secret());
  EXPECT_TRUE(s->bad_parse());
  // Read once more: the secret is known by its version 2 form and found again.
  RingFile* again = open(sec, true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(troubles(again), std::vector<int32_t>{OWLERR_TROUBLE_VERSION_BUG_CUR});
  EXPECT_TRUE(again->is_member(s));
  EXPECT_EQ(again->count().by_kind[2], 1u);
}


TEST_F(Reader, KeyKnownAsSubkeyReadAsTopLevelKey) {
  auto erin = packets("erin-rsa2048.pkr");
  ASSERT_NE(open(join(erin)), nullptr);
  // Erin's subkey packet body as a top-level key, with a user ID and Alice's subkey after.
  Bytes ring = packet(kTagPublicKey, erin[3].body);
  append(ring, packet(kTagUserId, {'z'}));
  append(ring, packet(kTagPublicSubkey, test::nth_body(packets("alice-dsa1024-elg2048.pkr"), kTagPublicSubkey)));
  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), std::vector<int32_t>{OWLERR_TROUBLE_KEYSUBKEY});
  EXPECT_EQ(f->count().total, 0u);
  EXPECT_EQ(key("1226585B222BF43D"), nullptr);
  EXPECT_TRUE(key("BCE6D6992E50A6BB")->is_subkey());
}

// A key flooded with certifications and user IDs: duplicates far down its lists are still
// found (in the same file and in a second one), and what is read keeps its order.
TEST_F(Reader, FloodedKeyFindsDuplicatesFarDownItsLists) {
  auto dave = packets("dave-rsa1024.pkr");
  const Bytes key_packet = packet(kTagPublicKey, dave[0].body);
  auto cert = [](uint32_t n) {
    Bytes created = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
    Bytes issuer = {0xF1, 0x00, 0x0D, 0x00, created[0], created[1], created[2], created[3]};
    return packet(kTagSignature, test::v4_sig_body(0x10, test::subpacket(2, created), test::subpacket(16, issuer)));
  };
  auto user_id = [](unsigned n) {
    const std::string text = "Flood " + std::to_string(n);
    return packet(kTagUserId, Bytes(text.begin(), text.end()));
  };
  constexpr unsigned kCerts = 300, kNames = 300;
  Bytes ring = key_packet;
  append(ring, user_id(0));
  for (unsigned c = 0; c < kCerts; ++c) append(ring, cert(0x5B000000u + c));
  append(ring, cert(0x5B000000u + 3));    // duplicates of the same user ID's certifications
  append(ring, cert(0x5B000000u + 250));
  for (unsigned n = 1; n <= kNames; ++n) append(ring, user_id(n));
  append(ring, user_id(280));  // a duplicate user ID, and a certification on it
  append(ring, cert(0x5C000000u));

  RingFile* f = open(ring);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(troubles(f), (std::vector<int32_t>{OWLERR_TROUBLE_DUPSIG, OWLERR_TROUBLE_DUPSIG,
                                                OWLERR_TROUBLE_DUPNAME}));
  const size_t expected = 1 + (kNames + 1) + kCerts + 1;
  EXPECT_EQ(f->count().total, expected);
  const size_t objects = pool_.object_count();

  // The same key again with one user ID more: everything else merges.
  Bytes again = ring;
  append(again, user_id(kNames + 1));
  RingFile* g = open(again);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->count().total, expected + 1);
  EXPECT_EQ(pool_.object_count(), objects + 1);

  // User IDs in reading order, the new one last; the certification on the duplicate went
  // to user ID 280.
  RingKey* k = pool_.keys();
  while (k != nullptr && k->mask == 0) k = as_key(k->next);
  ASSERT_NE(k, nullptr);
  unsigned n = 0;
  for (RingObject* c = k->first_child(); c != nullptr; c = c->next) {
    if (!c->is_name()) continue;
    const std::string want = "Flood " + std::to_string(n);
    ASSERT_TRUE(as_name(c)->is_cached());
    EXPECT_EQ(std::string(as_name(c)->cached, as_name(c)->cached + as_name(c)->length), want);
    size_t sigs = 0;
    for (RingObject* s = c->first_child(); s != nullptr; s = s->next) sigs += s->is_sig();
    EXPECT_EQ(sigs, n == 0 ? kCerts : (n == 280 ? 1u : 0u)) << want;
    ++n;
  }
  EXPECT_EQ(n, kNames + 2);
}

}  // namespace
}  // namespace owl
