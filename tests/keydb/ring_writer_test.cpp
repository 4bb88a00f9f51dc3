#include "keydb/ring_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/keydb_backend.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/ring_reader.h"

namespace owl {
namespace {

using test::append;
using test::Bytes;
using test::packet;
using test::RawPacket;

class Writer : public testing::Test {
 protected:
  RingFile* open(const Bytes& bytes, bool trusted = false) {
    buffers_.push_back(std::make_unique<Bytes>(bytes));
    sources_.push_back(std::make_unique<MemoryByteSource>(*buffers_.back()));
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool_, sources_.back().get(), trusted, &rc);
    EXPECT_EQ(rc, 0);
    return f;
  }
  Bytes write(const RingSet* set, bool trust, const RingFile* order = nullptr) {
    SecureBytes out;
    VectorByteSink sink(out);
    RingWriteOptions opt;
    opt.with_trust = trust;
    opt.order_by = order;
    EXPECT_EQ(write_ring(pool_, set, sink, opt), 0);
    return Bytes(out.begin(), out.end());
  }
  static std::vector<RawPacket> without_trust(std::vector<RawPacket> ps) {
    std::erase_if(ps, [](const RawPacket& p) { return p.tag == kTagTrust; });
    return ps;
  }
  static void expect_same_packets(const std::vector<RawPacket>& a, const std::vector<RawPacket>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].tag, b[i].tag) << "packet " << i;
      EXPECT_EQ(a[i].body, b[i].body) << "packet " << i;
    }
  }

  RingPool pool_;
  std::vector<std::unique_ptr<Bytes>> buffers_;
  std::vector<std::unique_ptr<MemoryByteSource>> sources_;
};

class WriterFixtures : public Writer, public testing::WithParamInterface<const char*> {};

// Every packet comes back, in the order it was read, and the result reads cleanly.
TEST_P(WriterFixtures, RoundTripKeepsEveryPacketInOrder) {
  const Bytes in = test::read_keydb_file(GetParam());
  ASSERT_FALSE(in.empty());
  RingFile* f = open(in);
  const Bytes out = write(f, false, f);
  expect_same_packets(test::split_packets(out), without_trust(test::split_packets(in)));
  // Without an order file, the order of the earliest file holding each key.
  expect_same_packets(test::split_packets(write(f, false)), test::split_packets(out));

  RingPool again;
  MemoryByteSource src(out);
  int32_t rc = 1;
  RingFile* g = open_ring_file(again, &src, false, &rc);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(g->dirty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WriterFixtures,
                         testing::Values("all-public.pkr", "alice-secret-clear.skr",
                                         "ivan-revoked-subkey.pkr", "oscar-v2-rsa1024.pkr",
                                         "ed25519-v4-sample.pkr", "real/009B33756B9AAA55.pkr",
                                         "real/025AFE95AC9DF31B.pkr", "real/19B267802103329F.pkr",
                                         "real/47D37F29E62EB8FF.pkr"));

// A trust packet follows every key, user ID and signature but a key's revocation by
// itself; read back as a trusted keyring, nothing counts as missing or changed.
TEST_F(Writer, TrustPacketsAndTheSelfRevocation) {
  RingFile* f = open(test::read_keydb_file("grace-revoked.pkr"));
  for (RingObject* k = pool_.keys(); k != nullptr; k = k->next) {
    walk_tree(k, [](RingObject* o) { o->trust = 0x05; });
  }
  const Bytes out = write(f, true, f);
  const auto ps = test::split_packets(out);
  ASSERT_GE(ps.size(), 4u);
  EXPECT_EQ(ps[0].tag, kTagPublicKey);
  EXPECT_EQ(ps[1].tag, kTagTrust);
  EXPECT_EQ(ps[1].body, Bytes{0x05});
  EXPECT_EQ(ps[2].tag, kTagSignature);
  EXPECT_EQ(ps[2].body[0] == 4 ? ps[2].body[1] : ps[2].body[2], 0x20);
  EXPECT_EQ(ps[3].tag, kTagUserId) << "no trust packet after the self-revocation";
  for (size_t i = 3; i < ps.size(); ++i) {
    EXPECT_NE(ps[i].tag, kTagTrust) << i;
    ASSERT_LT(i + 1, ps.size());
    EXPECT_EQ(ps[i + 1].tag, kTagTrust) << i;
    ++i;
  }

  RingPool again;
  MemoryByteSource src(out);
  int32_t rc = 1;
  RingFile* g = open_ring_file(again, &src, true, &rc);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(g->trust_changed());
  EXPECT_FALSE(g->dirty());
  EXPECT_EQ(g->troubles(), nullptr);
}

// A key whose secret the set holds is written once, as the secret packet, its subkey
// as a secret subkey; a public keyring's set gives public packets.
TEST_F(Writer, SecretPacketsStandInForTheirKeys) {
  RingFile* pub = open(test::read_keydb_file("alice-dsa1024-elg2048.pkr"));
  RingFile* sec = open(test::read_keydb_file("alice-secret-clear.skr"));
  const auto sec_in = test::split_packets(test::read_keydb_file("alice-secret-clear.skr"));
  const auto pub_in = test::split_packets(test::read_keydb_file("alice-dsa1024-elg2048.pkr"));

  const auto from_sec = test::split_packets(write(sec, false, sec));
  expect_same_packets(from_sec, without_trust(sec_in));

  const auto from_pub = test::split_packets(write(pub, false, pub));
  expect_same_packets(from_pub, without_trust(pub_in));

  // Both files: every key once, as the secret packet.
  ScopedRingSet both(ring_set_union(pub, sec));
  const auto all = test::split_packets(write(both.get(), false, pub));
  size_t secret_keys = 0, public_keys = 0;
  for (const auto& p : all) {
    if (p.tag == kTagSecretKey || p.tag == kTagSecretSubkey) ++secret_keys;
    if (p.tag == kTagPublicKey || p.tag == kTagPublicSubkey) ++public_keys;
  }
  EXPECT_EQ(secret_keys, 2u);
  EXPECT_EQ(public_keys, 0u);
  EXPECT_EQ(all[0].body, test::nth_body(sec_in, kTagSecretKey));
}

// Packets the database does not interpret stay where they were, even where the tree
// keeps them elsewhere (an unknown packet before the user ID hangs from the key, after
// its subkeys).
TEST_F(Writer, UnknownPacketsKeepTheirPlace) {
  const auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  ASSERT_GE(dave.size(), 3u);
  Bytes ring;
  append(ring, packet(dave[0].tag, dave[0].body));  // the key
  Bytes unknown = {0xC0 | 60, 3, 'a', 'b', 'c'};     // new-form tag 60
  append(ring, unknown);
  for (size_t i = 1; i < dave.size(); ++i) append(ring, packet(dave[i].tag, dave[i].body));
  const auto alice = test::split_packets(test::read_keydb_file("alice-dsa1024-elg2048.pkr"));
  for (size_t i = 0; i < alice.size(); ++i) {
    append(ring, packet(alice[i].tag, alice[i].body));
    if (alice[i].tag == kTagSignature && i + 1 < alice.size() && alice[i + 1].tag == kTagPublicSubkey) {
      append(ring, packet(11, {'x'}));  // old-form tag 11 after the user ID's signature
    }
  }
  RingFile* f = open(ring);
  const auto out = test::split_packets(write(f, false, f));
  const auto in = test::split_packets(ring);
  expect_same_packets(out, in);
  EXPECT_EQ(out[1].tag, 60);
}

// Objects of another file and of memory follow their neighbours; keys that the order
// file does not hold come after its keys, in the order they were made.
TEST_F(Writer, ObjectsFromElsewhereFollowTheOrderFile) {
  RingFile* ring = open(test::read_keydb_file("frank-two-uids.pkr"));
  RingFile* more = open(test::read_keydb_file("alice-bob-carol.pkr"));
  ScopedRingSet set(ring_set_union(ring, more));
  const auto out = test::split_packets(write(set.get(), false, ring));
  const auto frank = test::split_packets(test::read_keydb_file("frank-two-uids.pkr"));
  const auto abc = test::split_packets(test::read_keydb_file("alice-bob-carol.pkr"));
  std::vector<RawPacket> expected = frank;
  expected.insert(expected.end(), abc.begin(), abc.end());
  expect_same_packets(out, expected);
}

// A failing sink ends the writing with its code; a new RingFile is not left behind.
TEST_F(Writer, FailuresAreReported) {
  class Failing final : public ByteSink {
   public:
    int32_t write(std::span<const uint8_t>) override { return --left_ < 0 ? OWLERR_KEYIO_WRITING : 0; }
    int left_ = 5;
  } sink;
  RingFile* f = open(test::read_keydb_file("all-public.pkr"));
  EXPECT_EQ(write_ring_set(pool_, f, sink, true), OWLERR_KEYIO_WRITING);
  const RingMask files = pool_.file_mask();

  // A packet that cannot be fetched any more fails the writing with the fetch's code.
  buffers_.back()->assign(buffers_.back()->size(), 0);
  SecureBytes out;
  VectorByteSink vs(out);
  EXPECT_EQ(write_ring_set(pool_, f, vs, false), OWLERR_KEYIO_BADPKT);
  EXPECT_EQ(pool_.file_mask(), files);
}

}  // namespace
}  // namespace owl
