// Signature checks over keyrings written by another implementation, and what the trust
// accessors make of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "env/bounded_read.h"
#include "crypto/bignum.h"
#include "crypto/hash.h"
#include "crypto/pk_util.h"
#include "crypto/pubkey.h"
#include "env/env.h"
#include "env/errors.h"
#include "keydb/key_packet.h"
#include "keydb/keyring_stream.h"
#include "keydb/byte_source.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/ring_pubkey.h"
#include "keydb/ring_reader.h"
#include "keydb/sig_packet.h"
#include "keydb/trust.h"
#include "keydb/trust_internal.h"
#include "crypto/pk_algorithm.h"

namespace owl {
namespace {

using test::Bytes;

constexpr int64_t k2019 = 1546300800;  // 2019-01-01, after every fixture date
constexpr uint8_t kGood = kSigTrustChecked | kSigTrustGood;

class SigCheck : public testing::Test {
 protected:
  RingFile* open(const Bytes& bytes, bool trusted = true) {
    buffers_.push_back(std::make_unique<Bytes>(bytes));
    sources_.push_back(std::make_unique<MemoryByteSource>(*buffers_.back()));
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool_, sources_.back().get(), trusted, &rc);
    EXPECT_EQ(rc, 0);
    return f;
  }
  RingFile* open_fixture(const std::string& name) { return open(test::read_keydb_file(name)); }
  RingKey* key(const char* id_hex) {
    Bytes id = test::from_hex(id_hex);
    for (uint8_t alg : {1, 16, 17}) {
      if (RingKey* k = pool_.find_key_in_pool(alg, std::span<const uint8_t, 8>(id.data(), 8)))
        return k;
    }
    return nullptr;
  }
  static std::vector<RingSig*> sigs(RingObject* top) {
    std::vector<RingSig*> out;
    walk_tree(top, [&](RingObject* o) {
      if (o->is_sig()) out.push_back(as_sig(o));
    });
    return out;
  }
  /// The certification that signer made on the first user ID of key.
  static RingSig* cert_by(RingKey* key, RingKey* signer) {
    for (RingSig* s : sigs(key))
      if (s->signer() == signer && s->parent()->is_name()) return s;
    return nullptr;
  }

  /// Flips a bit in the last byte of the hashed area of sig's version 4 packet (a
  /// subpacket's data, so the packet still parses).
  static void change_hashed_byte(Bytes& bytes, RingPool& pool, RingFile* f, RingSig* sig) {
    int64_t pos = 0;
    ASSERT_TRUE(pool.position(sig, f->slot(), &pos));
    ASSERT_EQ(sig->version, 4);
    // Old-form header: the tag byte, then 1, 2 or 4 length bytes.
    const size_t body = static_cast<size_t>(pos) + 1 + (size_t{1} << (bytes[pos] & 3));
    const size_t hashed_end = body + 6 + ((bytes[body + 4] << 8) | bytes[body + 5]);
    bytes[hashed_end - 1] ^= 0x01;
  }

  RingPool pool_;
  std::vector<std::unique_ptr<Bytes>> buffers_;
  std::vector<std::unique_ptr<MemoryByteSource>> sources_;
};

// Every signature whose signer is in the ring verifies good: self-certifications of
// versions 2, 3 and 4 (MD5, SHA-1), certifications by other keys (types 0x10 and 0x13),
// subkey bindings and revocations, a key revocation made directly on the key.
TEST_F(SigCheck, FixtureSignaturesVerifyGood) {
  for (const char* name :
       {"alice-dsa1024-elg2048.pkr", "dave-rsa1024.pkr", "erin-rsa2048.pkr", "frank-two-uids.pkr",
        "alice-bob-carol.pkr", "grace-revoked.pkr", "heidi-expired.pkr", "ivan-revoked-subkey.pkr",
        "oscar-v3-rsa1024.pkr", "oscar-v2-rsa1024.pkr", "real/025AFE95AC9DF31B.pkr"}) {
    RingPool pool;
    Bytes bytes = test::read_keydb_file(name);
    MemoryByteSource src(bytes);
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, &src, true, &rc);
    ASSERT_NE(f, nullptr) << name;
    int progress = 0;
    auto count = [](void* arg, const RingSig*) { ++*static_cast<int*>(arg); };
    ASSERT_EQ(check_signatures(pool, f, false, count, &progress), 0) << name;
    int checked = 0;
    walk_pool(pool, [&](RingObject* o) {
      if (!o->is_sig() || !f->is_member(as_sig(o)->signer())) return;
      EXPECT_EQ(o->trust & kGood, kGood) << name << " signature type " << int(as_sig(o)->type);
      // A key's revocation of itself is written without a trust packet: not "changed".
      const bool self_revocation = as_sig(o)->type == kSigKeyRevocation && o->parent()->is_top_key();
      EXPECT_TRUE(o->trust_valid());
      EXPECT_EQ(o->trust_changed(), !self_revocation);
      ++checked;
    });
    EXPECT_GT(checked, 0) << name;
    EXPECT_EQ(progress, checked) << name;
    EXPECT_TRUE(f->trust_changed());
  }
}

// A policy that makes SHA-1 weak from a date leaves SHA-1 signatures made from then on
// unverified, even ones an earlier check found good; other digests, and SHA-1 before the
// date, keep their results. The standard policy accepts them all.
TEST_F(SigCheck, PolicyMakesLateSha1SignaturesUnverified) {
  struct Case {
    uint32_t weak_from;
    bool sha1_good;
  };
  for (const Case c : {Case{0, true}, Case{static_cast<uint32_t>(k2019), true}, Case{1, false}}) {
    RingPool pool;
    Bytes bytes = test::read_keydb_file("alice-dsa1024-elg2048.pkr");  // SHA-1
    const Bytes md5 = test::read_keydb_file("oscar-v3-rsa1024.pkr");
    bytes.insert(bytes.end(), md5.begin(), md5.end());
    MemoryByteSource src(bytes);
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, &src, true, &rc);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(check_signatures(pool, f, false), 0);
    SignaturePolicy policy;
    policy.sha1_weak_from = c.weak_from;
    KeyDbContext context;
    context.policy = &policy;
    pool.set_context(context);
    ASSERT_EQ(check_signatures(pool, f, false), 0);
    int sha1 = 0, other = 0;
    walk_pool(pool, [&](RingObject* o) {
      if (!o->is_sig() || !f->is_member(as_sig(o)->signer())) return;
      const bool is_sha1 = as_sig(o)->hashalg == 2;
      (is_sha1 ? sha1 : other) += 1;
      EXPECT_EQ((o->trust & kGood) == kGood, !is_sha1 || c.sha1_good)
          << "weak from " << c.weak_from << ", digest " << int{as_sig(o)->hashalg};
    });
    EXPECT_GT(sha1, 0);
    EXPECT_GT(other, 0);
  }
}

// Checking a keyring runs the application's interrupt check between verifications, so
// that an interrupt during a long check takes effect before the check ends.
int g_interrupt_checks = 0;
void count_interrupt_check() { ++g_interrupt_checks; }

TEST_F(SigCheck, InterruptCheckRunsBetweenVerifications) {
  RingFile* f = open_fixture("all-public.pkr");
  ASSERT_NE(f, nullptr);
  g_interrupt_checks = 0;
  set_read_interrupt_check(count_interrupt_check);
  for (int round = 0; round < 2; ++round) ASSERT_EQ(check_signatures(pool_, f, true), 0);
  set_read_interrupt_check(nullptr);
  EXPECT_GE(g_interrupt_checks, 2);  // 19 signatures, verified twice
}

// Worker threads verify, the results are applied in the order one thread meets them:
// trust bytes and the order of the progress reports are the same for any thread count,
// with batches small enough (16 per thread) that several go through the workers.
TEST(SigCheckThreads, ResultsAndOrderAreThoseOfOneThread) {
  Bytes ring;
  for (const char* name : {"all-public.pkr", "real/009B33756B9AAA55.pkr", "real/025AFE95AC9DF31B.pkr",
                           "real/19B267802103329F.pkr", "real/47D37F29E62EB8FF.pkr", "alice-bob-carol.pkr"}) {
    test::append(ring, test::read_keydb_file(name));
  }
  ring.back() ^= 0x01;  // the last signature's value spoilt: it comes out bad
  auto run = [&](int threads, std::vector<std::pair<const RingSig*, uint8_t>>* order, std::vector<uint8_t>* bytes) {
    Env* env = env_create();
    ASSERT_NE(env, nullptr);
    ASSERT_EQ(env_set_int(env, ENV_THREADS, threads, 20), 0);
    RingPool pool;
    KeyDbContext context;
    context.env = env;
    pool.set_context(context);
    MemoryByteSource src(ring);
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, &src, true, &rc);
    ASSERT_NE(f, nullptr);
    struct Seen {
      std::vector<std::pair<const RingSig*, uint8_t>>* order;
    } seen{order};
    const auto progress = [](void* arg, const RingSig* sig) {
      static_cast<Seen*>(arg)->order->emplace_back(sig, sig->trust);
    };
    ASSERT_EQ(check_signatures(pool, f, true, progress, &seen), 0);
    size_t index = 0;
    for (auto& [sig, trust] : *order) {
      (void)trust;
      sig = reinterpret_cast<const RingSig*>(index++);  // positions, comparable across pools
    }
    walk_pool(pool, [&](RingObject* o) {
      if (o->is_sig()) bytes->push_back(o->trust);
    });
    env_free(env);
  };
  std::vector<std::pair<const RingSig*, uint8_t>> one_order, many_order;
  std::vector<uint8_t> one, many;
  run(1, &one_order, &one);
  run(2, &many_order, &many);
  ASSERT_GE(one_order.size(), 2u * 16 * 2);  // two batches at least
  EXPECT_EQ(many_order, one_order);
  EXPECT_EQ(many, one);
  size_t good = 0, bad = 0;
  for (uint8_t t : one) {
    good += (t & kGood) == kGood;
    bad += (t & kGood) == kSigTrustChecked;
  }
  EXPECT_GT(good, 50u);
  EXPECT_GE(bad, 1u);
}

// Workers read packets in place (a keyring or key file at positions, a buffer in
// memory) or are handed them fetched (cached user IDs): every way gives the trust bytes
// and the order of progress reports of one thread, on a ring of good, spoilt, revoked,
// expired and unknown-signer signatures of several algorithms; and a keyring file
// changed since it was read fails the check as it does on one thread.
TEST(SigCheckThreads, EveryWayOfReadingPacketsGivesWhatOneThreadGives) {
  Bytes ring;
  for (const char* name : {"alice-bob-carol.pkr", "grace-revoked.pkr", "real/025AFE95AC9DF31B.pkr",
                           "ivan-revoked-subkey.pkr", "heidi-expired.pkr", "modern-public.pkr",
                           "real/47D37F29E62EB8FF.pkr", "alice-dsa1024-elg2048.pkr", "frank-two-uids.pkr"}) {
    test::append(ring, test::read_keydb_file(name));
  }
  // A key with 600 user IDs, each with a copy of its self-certification (good on the
  // first only): enough signatures for several batches of 15 threads.
  auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  test::append(ring, test::packet(kTagPublicKey, dave[0].body));
  for (int i = 0; i < 600; ++i) {
    const std::string text = i == 0 ? std::string(dave[1].body.begin(), dave[1].body.end()) : "Copy " + std::to_string(i);
    test::append(ring, test::packet(kTagUserId, Bytes(text.begin(), text.end())));
    test::append(ring, test::packet(kTagSignature, dave[2].body));
  }
  // Every seventh signature spoilt in its last byte (a value byte): bad ones among good.
  Bytes spoilt = ring;
  int nth = 0;
  for (size_t at = 0; at < spoilt.size();) {
    const uint8_t t = spoilt[at];
    size_t head = 0, length = 0;
    if ((t & 0x40) == 0) {  // old form: 1, 2 or 4 length bytes
      const size_t n = size_t{1} << (t & 3);
      for (size_t i = 0; i < n; ++i) length = (length << 8) | spoilt[at + 1 + i];
      head = 1 + n;
    } else if (spoilt[at + 1] < 192) {
      length = spoilt[at + 1];
      head = 2;
    } else if (spoilt[at + 1] < 224) {
      length = ((spoilt[at + 1] - 192) << 8) + spoilt[at + 2] + 192;
      head = 3;
    } else {
      ASSERT_EQ(spoilt[at + 1], 255);
      for (size_t i = 0; i < 4; ++i) length = (length << 8) | spoilt[at + 2 + i];
      head = 6;
    }
    const uint8_t tag = (t & 0x40) == 0 ? (t >> 2) & 0x0F : t & 0x3F;
    if (tag == kTagSignature && ++nth % 7 == 0) spoilt[at + head + length - 1] ^= 0x01;
    at += head + length;
  }
  char path_template[] = "/tmp/owl-sigcheck-XXXXXX";
  const int tmp = ::mkstemp(path_template);
  ASSERT_GE(tmp, 0);
  const std::string path = path_template;
  ASSERT_EQ(::write(tmp, spoilt.data(), spoilt.size()), static_cast<ssize_t>(spoilt.size()));
  ::close(tmp);

  enum class Way { memory, file, key_file, cached_names, changed_file };
  struct Outcome {
    int rc = 0;
    std::vector<std::pair<size_t, uint8_t>> order;  // signature position, trust byte
    std::vector<uint8_t> bytes;
  };
  auto run = [&](int threads, Way way, Outcome* out) {
    Env* env = env_create();
    ASSERT_NE(env, nullptr);
    ASSERT_EQ(env_set_int(env, ENV_THREADS, threads, 20), 0);
    RingPool pool;
    KeyDbContext context;
    context.env = env;
    // The notice of the changed keyring is counted, not shown.
    int notices = 0;
    context.notice = [](void* arg, int32_t, std::string_view) { ++*static_cast<int*>(arg); };
    context.notice_arg = &notices;
    pool.set_context(context);
    MemoryByteSource memory(spoilt);
    std::unique_ptr<KeyringStream> file;
    std::unique_ptr<KeyFileSource> key_file;
    ByteSource* source = &memory;
    if (way == Way::key_file) {
      ASSERT_EQ(KeyFileSource::open(path, key_file), 0);
      source = key_file.get();
    } else if (way != Way::memory) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      file = std::make_unique<KeyringStream>(context, fd, path);
      ASSERT_EQ(file->record_identity(), 0);
      source = file.get();
    }
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, source, true, &rc);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(rc, 0);
    std::vector<const RingObject*> positions;
    walk_pool(pool, [&](RingObject* o) {
      positions.push_back(o);
      if (way == Way::cached_names && o->is_user_id()) {
        ASSERT_TRUE(pool.fetch(o).ok());
      }
    });
    if (way == Way::changed_file) {
      std::FILE* more = std::fopen(path.c_str(), "ab");
      ASSERT_NE(more, nullptr);
      std::fputc(0, more);
      std::fclose(more);
    }
    struct Seen {
      const std::vector<const RingObject*>* positions;
      Outcome* out;
    } seen{&positions, out};
    const auto progress = [](void* arg, const RingSig* sig) {
      auto* s = static_cast<Seen*>(arg);
      const size_t at = std::find(s->positions->begin(), s->positions->end(), sig) - s->positions->begin();
      s->out->order.emplace_back(at, sig->trust);
    };
    out->rc = check_signatures(pool, f, true, progress, &seen);
    walk_pool(pool, [&](RingObject* o) {
      if (o->is_sig()) out->bytes.push_back(o->trust);
    });
    if (threads > 1 && way != Way::changed_file) {
      // The threads read every packet themselves: no job was made again here.
      trust_detail::SigChecker checker(pool, f, true);
      checker.use_workers(static_cast<unsigned>(threads));
      for (RingKey* k = pool.keys(); k != nullptr; k = as_key(k->next)) ASSERT_EQ(checker.check_tree(k), 0);
      ASSERT_EQ(checker.finish(), 0);
      EXPECT_GT(checker.job_counts().handed_out, 500u);
      EXPECT_EQ(checker.job_counts().made_again, 0u);
    }
    env_free(env);
    if (way == Way::changed_file) {
      // Put back for the next run.
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(spoilt.size())), 0);
    }
  };
  for (Way way : {Way::memory, Way::file, Way::key_file, Way::cached_names, Way::changed_file}) {
    Outcome one;
    run(1, way, &one);
    const int w = static_cast<int>(way);
    for (int threads : {2, 15}) {
      Outcome many;
      run(threads, way, &many);
      EXPECT_EQ(many.rc, one.rc) << w << " " << threads;
      EXPECT_EQ(many.order, one.order) << w << " " << threads;
      EXPECT_EQ(many.bytes, one.bytes) << w << " " << threads;
    }
    if (way == Way::changed_file) {
      EXPECT_EQ(one.rc, OWLERR_KEYDB_IOERROR);
      continue;
    }
    EXPECT_EQ(one.rc, 0) << w;
    size_t good = 0, bad = 0, unchecked = 0;
    for (uint8_t t : one.bytes) {
      good += (t & kGood) == kGood;
      bad += (t & kGood) == kSigTrustChecked;
      unchecked += (t & kGood) == 0;
    }
    EXPECT_GT(good, 20u) << w;
    EXPECT_GT(bad, 500u) << w;
    EXPECT_GT(unchecked, 0u) << w;
  }
  ::unlink(path.c_str());
}

// A key flooded with user IDs (each carrying a copy of the key's self-signature, which
// costs a whole verification and fails on all but one): the check takes the interrupt
// all the way through, on one thread and on several. A hang check, bounded generously.
std::vector<std::chrono::steady_clock::time_point> g_check_times;
void time_interrupt_check() { g_check_times.push_back(std::chrono::steady_clock::now()); }

TEST(SigCheckThreads, InterruptIsTakenThroughoutAFloodedKey) {
  auto dave = test::split_packets(test::read_keydb_file("dave-rsa1024.pkr"));
  Bytes ring = test::packet(kTagPublicKey, dave[0].body);
  constexpr int kUserIds = 3000;
  for (int i = 0; i < kUserIds; ++i) {
    const std::string text = "Flood " + std::to_string(i);
    test::append(ring, test::packet(kTagUserId, Bytes(text.begin(), text.end())));
    test::append(ring, test::packet(kTagSignature, dave[2].body));
  }
  for (int threads : {1, 4}) {
    Env* env = env_create();
    ASSERT_NE(env, nullptr);
    ASSERT_EQ(env_set_int(env, ENV_THREADS, threads, 20), 0);
    RingPool pool;
    KeyDbContext context;
    context.env = env;
    pool.set_context(context);
    MemoryByteSource src(ring);
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, &src, true, &rc);
    ASSERT_NE(f, nullptr);
    g_check_times.clear();
    const auto start = std::chrono::steady_clock::now();
    set_read_interrupt_check(time_interrupt_check);
    rc = check_signatures(pool, f, true);
    set_read_interrupt_check(nullptr);
    g_check_times.push_back(std::chrono::steady_clock::now());
    EXPECT_EQ(rc, 0);
    EXPECT_GE(g_check_times.size(), size_t{kUserIds / 80}) << threads;
    auto last = start;
    for (auto t : g_check_times) {
      EXPECT_LT(t - last, std::chrono::seconds(2)) << threads;
      last = t;
    }
    env_free(env);
  }
}

TEST_F(SigCheck, RevokedKeyAndRevokedSubkey) {
  RingFile* f = open_fixture("all-public.pkr");
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  ASSERT_GE(compute_trust(pool_, f, k2019), 0);
  RingKey* grace = key("987AAB24EA9E15E3");
  ASSERT_NE(grace, nullptr);
  EXPECT_TRUE(key_is_revoked(pool_, f, grace));
  EXPECT_EQ(key_owner_trust(pool_, f, grace), 2);
  EXPECT_FALSE(key_is_revoked(pool_, f, key("11A847CD08E92B33")));  // Dave
  // The key's revocation of itself carries no trust packet: it must not mark the ring
  // as changed, or the ring would be rewritten at every run.
  RingSig* revocation = sigs(grace)[0];
  ASSERT_EQ(revocation->type, kSigKeyRevocation);
  EXPECT_EQ(revocation->trust & kGood, kGood);
  EXPECT_FALSE(revocation->trust_changed());
  for (RingObject* c = grace->first_child(); c != nullptr; c = c->next) {
    if (c->is_name()) {
      EXPECT_EQ(name_validity(pool_, f, as_name(c), k2019), 1);
    }
  }

  RingKey* revoked_sub = key("F705513F7EFE2C73");
  RingKey* live_sub = key("C989CC460F5775AD");
  ASSERT_TRUE(revoked_sub != nullptr && live_sub != nullptr);
  EXPECT_TRUE(key_is_revoked(pool_, f, revoked_sub));
  EXPECT_FALSE(subkey_is_usable(pool_, f, revoked_sub, k2019));
  EXPECT_TRUE(subkey_is_usable(pool_, f, live_sub, k2019));
}

TEST_F(SigCheck, ExpirationComesFromTheGoodSelfSignature) {
  RingFile* f = open(test::read_keydb_file("heidi-expired.pkr"), false);
  RingKey* heidi = key("FE1F0E10A9FEA215");
  ASSERT_NE(heidi, nullptr);
  const int64_t created = 1522576800;  // 2018-04-01 10:00 UTC
  EXPECT_EQ(key_expiration(pool_, heidi), 0);  // untrusted: nothing taken from trust packets
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  EXPECT_EQ(key_expiration(pool_, heidi), created + 86400);
  EXPECT_FALSE(key_is_expired(pool_, heidi, created + 86399));
  EXPECT_TRUE(key_is_expired(pool_, heidi, created + 86400));
  ASSERT_GE(compute_trust(pool_, f, k2019), 0);
  EXPECT_NE(heidi->trust & kKeyTrustExpired, 0);
  EXPECT_EQ(key_owner_trust(pool_, f, heidi), 2);
}

// One changed byte in a certification makes it checked and bad; the check goes on and
// the signatures after it still verify.
TEST_F(SigCheck, ChangedByteShowsBadAndCheckingGoesOn) {
  Bytes bytes = test::read_keydb_file("alice-bob-carol.pkr");
  RingPool probe;
  MemoryByteSource src(bytes);
  int32_t rc = 1;
  RingFile* pf = open_ring_file(probe, &src, true, &rc);
  ASSERT_NE(pf, nullptr);
  Bytes alice_id = test::from_hex("6F1140C465A36D5D");
  Bytes bob_id = test::from_hex("BCBD609B6D20693A");
  RingKey* a = probe.find_key_in_pool(17, std::span<const uint8_t, 8>(alice_id.data(), 8));
  RingKey* b = probe.find_key_in_pool(1, std::span<const uint8_t, 8>(bob_id.data(), 8));
  RingSig* cert = cert_by(b, a);
  ASSERT_NE(cert, nullptr);
  change_hashed_byte(bytes, probe, pf, cert);

  RingFile* f = open(bytes);
  RingKey* alice = key("6F1140C465A36D5D");
  RingKey* bob = key("BCBD609B6D20693A");
  RingKey* carol = key("A3FE709B0B532592");
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  RingSig* bad = cert_by(bob, alice);
  EXPECT_EQ(bad->trust & kGood, kSigTrustChecked);
  for (RingSig* s : sigs(carol)) EXPECT_EQ(s->trust & kGood, kGood);
  EXPECT_EQ(sig_state(pool_, f, bad), 13);
  ASSERT_EQ(check_signatures(pool_, f, true), 0);
  EXPECT_EQ(bad->trust & kGood, kSigTrustChecked);
}

// A certification over a user attribute hashes it with the 0xD1 header (RFC 4880 section
// 5.2.4). Dave certifies a photo ID of his with his clear secret key; the digest is made
// here independently with OpenSSL.
TEST_F(SigCheck, CertificationOverUserAttribute) {
  Bytes ring = test::read_keydb_file("dave-rsa1024.pkr");
  const Bytes key_body = test::nth_body(test::split_packets(ring), 6);
  const Bytes secret = test::nth_body(test::split_packets(test::read_keydb_file("dave-secret-clear.skr")), 5);
  auto sec = create_secret_key(kPkRsa, std::span<const uint8_t>(secret).subspan(6), 4);
  ASSERT_TRUE(sec.ok());
  // One image subpacket: a 16-byte image header (version 1, JPEG), then the image bytes.
  Bytes attribute = {27, 1, 0x10, 0x00, 0x01, 0x01};
  attribute.resize(attribute.size() + 12, 0);
  for (uint8_t b : {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46}) attribute.push_back(b);
  Bytes body = {4, 0x13, 1, 2, 0, 6, 5, 2, 0x5B, 0x00, 0x00, 0x00};
  const size_t hashed_length = body.size();
  Bytes data = {0x99, static_cast<uint8_t>(key_body.size() >> 8), static_cast<uint8_t>(key_body.size())};
  test::append(data, key_body);
  test::append(data, {0xD1, 0, 0, 0, static_cast<uint8_t>(attribute.size())});
  test::append(data, attribute);
  test::append(data, body);
  test::append(data, {0x04, 0xFF, 0, 0, 0, static_cast<uint8_t>(hashed_length)});
  uint8_t digest[20];
  SHA1(data.data(), data.size(), digest);
  test::append(body, {0, 10, 9, 16});
  test::append(body, test::from_hex("11A847CD08E92B33"));
  test::append(body, {digest[0], digest[1]});
  Bytes mpis(static_cast<size_t>(sec.value()->max_signature_size()));
  size_t n = 0;
  test::DeterministicRandom random;
  ASSERT_EQ(sec.value()->sign(kSha1Desc, digest, mpis, &n, random), 0);
  mpis.resize(n);
  test::append(body, mpis);
  test::append(ring, {0xD1, static_cast<uint8_t>(attribute.size())});  // new form: tag 17
  test::append(ring, attribute);
  test::append(ring, test::packet(2, body));

  RingFile* f = open(ring);
  RingKey* dave = key("11A847CD08E92B33");
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  RingName* photo = nullptr;
  for (RingObject* c = dave->first_child(); c != nullptr; c = c->next)
    if (c->is_attribute()) photo = as_name(c);
  ASSERT_NE(photo, nullptr);
  ASSERT_NE(photo->first_child(), nullptr);
  EXPECT_EQ(photo->first_child()->trust & kGood, kGood);
}

// Certifications over SHA-256 and SHA-512 (RFC 4880 section 5.2.2 DigestInfo headers),
// signed with OpenSSL's RSA from Dave's clear secret key and hashed here with OpenSSL:
// Dave certifies his own user ID once per digest; both verify good, and a changed hashed
// byte makes one bad.
TEST_F(SigCheck, Sha2CertificationsByOpenSslVerifyGood) {
  const Bytes original = test::read_keydb_file("dave-rsa1024.pkr");
  const auto packets = test::split_packets(original);
  const Bytes key_body = test::nth_body(packets, 6);
  const Bytes uid = test::nth_body(packets, 13);
  const Bytes secret = test::nth_body(test::split_packets(test::read_keydb_file("dave-secret-clear.skr")), 5);
  auto sec = create_secret_key(kPkRsa, std::span<const uint8_t>(secret).subspan(6), 4);
  ASSERT_TRUE(sec.ok());
  const auto& c = sec.value()->components();
  EVP_PKEY* rsa = test::openssl_rsa_private(c[0], c[1], c[2], c[3], c[4]);
  ASSERT_NE(rsa, nullptr);

  Bytes ring = original;
  for (auto [number, md] : {std::pair<uint8_t, const EVP_MD*>{kHashSha256, EVP_sha256()},
                            std::pair<uint8_t, const EVP_MD*>{kHashSha512, EVP_sha512()}}) {
    Bytes body = {4, 0x13, 1, number, 0, 6, 5, 2, 0x5B, 0x00, 0x00, static_cast<uint8_t>(number)};
    const size_t hashed_length = body.size();
    Bytes data = {0x99, static_cast<uint8_t>(key_body.size() >> 8), static_cast<uint8_t>(key_body.size())};
    test::append(data, key_body);
    test::append(data, {0xB4, 0, 0, 0, static_cast<uint8_t>(uid.size())});
    test::append(data, uid);
    test::append(data, body);
    test::append(data, {0x04, 0xFF, 0, 0, 0, static_cast<uint8_t>(hashed_length)});
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &digest_length, md, nullptr), 1);
    test::append(body, {0, 10, 9, 16});
    test::append(body, test::from_hex("11A847CD08E92B33"));
    test::append(body, {digest[0], digest[1]});
    const Bytes signature = test::openssl_sign_digest(rsa, md, std::span<const uint8_t>(digest, digest_length));
    ASSERT_FALSE(signature.empty());
    BigNum s;
    ASSERT_EQ(s.import_be(signature), 0);
    test::append(body, test::mpi_bytes(s));
    test::append(ring, test::packet(2, body));
  }
  EVP_PKEY_free(rsa);

  RingFile* f = open(ring);
  RingKey* dave = key("11A847CD08E92B33");
  ASSERT_NE(dave, nullptr);
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  int sha2 = 0;
  for (RingSig* sig : sigs(dave)) {
    EXPECT_EQ(sig->trust & kGood, kGood) << "hash " << int(sig->hashalg);
    sha2 += sig->hashalg == kHashSha256 || sig->hashalg == kHashSha512;
  }
  EXPECT_EQ(sha2, 2);

  // The last hashed byte of the SHA-512 certification changed: that one is bad.
  RingPool pool;
  Bytes changed = ring;
  MemoryByteSource src(changed);
  const size_t last = changed.size();
  const Bytes last_body = test::nth_body(test::split_packets(ring), 2, static_cast<unsigned>(sigs(dave).size()) - 1);
  ASSERT_EQ(last_body[3], kHashSha512);
  changed[last - last_body.size() + 11] ^= 0x01;  // the hashed creation time's last byte
  int32_t rc = 1;
  RingFile* g = open_ring_file(pool, &src, true, &rc);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(check_signatures(pool, g, false), 0);
  int bad = 0;
  walk_pool(pool, [&](RingObject* o) {
    if (o->is_sig() && as_sig(o)->hashalg == kHashSha512) bad += (o->trust & kGood) == kSigTrustChecked;
  });
  EXPECT_EQ(bad, 1);
}

// An encryption subkey counts only once its binding by the top-level key is checked
// (here on demand) and good.
TEST_F(SigCheck, SubkeyUsableNeedsAGoodBinding) {
  Bytes bytes = test::read_keydb_file("erin-rsa2048.pkr");
  RingFile* f = open(bytes, false);
  RingKey* sub = key("BCE6D6992E50A6BB");
  ASSERT_NE(sub, nullptr);
  RingSig* binding = sigs(sub)[0];
  ASSERT_EQ(binding->type, kSigSubkeyBinding);
  EXPECT_EQ(binding->trust & kGood, 0);
  EXPECT_TRUE(subkey_is_usable(pool_, f, sub, k2019));
  EXPECT_EQ(binding->trust & kGood, kGood);

  RingPool pool;
  MemoryByteSource src(bytes);
  int32_t rc = 1;
  RingFile* changed = open_ring_file(pool, &src, false, &rc);
  ASSERT_NE(changed, nullptr);
  Bytes sub_id = test::from_hex("BCE6D6992E50A6BB");
  RingKey* other = pool.find_key_in_pool(1, std::span<const uint8_t, 8>(sub_id.data(), 8));
  Bytes damaged = bytes;
  change_hashed_byte(damaged, pool, changed, sigs(other)[0]);
  MemoryByteSource damaged_src(damaged);
  RingPool pool2;
  RingFile* f2 = open_ring_file(pool2, &damaged_src, false, &rc);
  ASSERT_NE(f2, nullptr);
  RingKey* sub2 = pool2.find_key_in_pool(1, std::span<const uint8_t, 8>(sub_id.data(), 8));
  EXPECT_FALSE(subkey_is_usable(pool2, f2, sub2, k2019));
  EXPECT_EQ(sigs(sub2)[0]->trust & kGood, kSigTrustChecked);
  EXPECT_FALSE(subkey_is_usable(pool2, f2, key("749FBF3C9FBA9858"), k2019));  // not a subkey
}

// Re-examining a user ID's certifications forgets that the user approved it.
TEST_F(SigCheck, ApprovalLostOnRecheck) {
  RingFile* f = open_fixture("dave-rsa1024.pkr");
  RingKey* dave = key("11A847CD08E92B33");
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  RingName* name = nullptr;
  for (RingObject* c = dave->first_child(); c != nullptr; c = c->next)
    if (c->is_name()) name = as_name(c);
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(approve_name(pool_, name), 0);
  ASSERT_EQ(check_signatures(pool_, f, false), 0);  // nothing untested: approval stays
  EXPECT_NE(name->trust & kNameTrustApproved, 0);
  ASSERT_EQ(check_signatures(pool_, f, true), 0);
  EXPECT_EQ(name->trust & kNameTrustApproved, 0);
  EXPECT_TRUE(name->trust_changed());
}

// Signers outside the set leave signatures unchecked (not bad), and the state says so.
TEST_F(SigCheck, SignerOutsideTheSetLeavesUnchecked) {
  Bytes ring = test::read_keydb_file("alice-bob-carol.pkr");
  RingFile* f = open(ring);
  RingKey* bob = key("BCBD609B6D20693A");
  RingKey* alice = key("6F1140C465A36D5D");
  ScopedRingSet without_alice(ring_set_create(pool_));
  ASSERT_TRUE(without_alice);
  for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
    if (k == alice || !f->is_member(k)) continue;
    ASSERT_GE(without_alice->add_with_descendants(f, k), 0);
  }
  ASSERT_EQ(check_signatures(pool_, without_alice.get(), false), 0);
  RingSig* cert = cert_by(bob, alice);
  EXPECT_EQ(cert->trust & kGood, 0);
  EXPECT_EQ(sig_state(pool_, without_alice.get(), cert), 8);
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  EXPECT_EQ(cert->trust & kGood, kGood);
  EXPECT_EQ(sig_state(pool_, f, cert), key_owner_trust(pool_, f, alice));
}

// A signer that cannot sign (an ElGamal subkey) and a digest we do not have leave their
// signatures unchecked, not bad, and the check goes on to the binding after them.
TEST_F(SigCheck, UnverifiableSignaturesStayUnchecked) {
  std::vector<test::RawPacket> ps = test::split_packets(test::read_keydb_file("alice-dsa1024-elg2048.pkr"));
  const Bytes hashed = test::subpacket(2, {0x5B, 0, 0, 0});
  const Bytes by_elgamal = test::v4_sig_body(0x10, hashed, test::subpacket(16, test::from_hex("1226585B222BF43D")), 16, 2);
  const Bytes unknown_digest = test::v4_sig_body(0x10, hashed, test::subpacket(16, test::from_hex("6F1140C465A36D5D")), 17, 99);
  Bytes ring;
  for (size_t i = 0; i < ps.size(); ++i) {
    test::append(ring, test::packet(ps[i].tag, ps[i].body));
    if (i == 2) {
      test::append(ring, test::packet(2, by_elgamal));
      test::append(ring, test::packet(2, unknown_digest));
    }
  }
  RingFile* f = open(ring);
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  std::vector<RingSig*> all = sigs(key("6F1140C465A36D5D"));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->trust & kGood, kGood);
  EXPECT_EQ(all[1]->trust & kGood, 0);
  EXPECT_EQ(all[2]->trust & kGood, 0);
  EXPECT_EQ(all[3]->trust & kGood, kGood);  // the subkey binding
  EXPECT_EQ(sig_state(pool_, f, all[1]), 11);
  // Examined again at the next opening, they leave the user's approval in place.
  RingName* name = as_name(all[1]->parent());
  ASSERT_EQ(approve_name(pool_, name), 0);
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  EXPECT_NE(name->trust & kNameTrustApproved, 0);
}

TEST_F(SigCheck, PublicKeyForAUse) {
  RingFile* f = open_fixture("all-public.pkr");
  ASSERT_NE(f, nullptr);
  auto dsa = ring_public_key(pool_, key("6F1140C465A36D5D"), KeyUse::sign);
  ASSERT_TRUE(dsa.ok());
  EXPECT_EQ(dsa.value()->algorithm(), kPkDsa);
  EXPECT_EQ(test::to_hex(dsa.value()->key_id), "6F1140C465A36D5D");
  EXPECT_EQ(ring_public_key(pool_, key("6F1140C465A36D5D"), KeyUse::encrypt).code(),
            OWLERR_PUBKEY_UNIMP);
  EXPECT_EQ(ring_public_key(pool_, key("1226585B222BF43D"), KeyUse::sign).code(),
            OWLERR_PUBKEY_UNIMP);  // ElGamal subkey
  EXPECT_TRUE(ring_public_key(pool_, key("1226585B222BF43D"), KeyUse::encrypt).ok());
}

// The ECDSA signatures of keys written by current peers (NIST P-256, P-384, P-521 and
// brainpoolP256r1): self-certifications, a subkey binding and certifications of other
// keys verify good; with the last byte of the signature (the low byte of s) changed, each
// alone is checked and bad.
TEST_F(SigCheck, EcdsaSignaturesOfCurrentPeersVerifyAndAChangedByteIsBad) {
  const Bytes original = test::read_keydb_file("modern-public.pkr");
  // Where each ECDSA signature's packet ends, from a first pass over the ring.
  std::vector<size_t> ends;
  {
    RingPool probe;
    MemoryByteSource src(original);
    int32_t rc = 1;
    RingFile* f = open_ring_file(probe, &src, true, &rc);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(check_signatures(probe, f, false), 0);
    walk_pool(probe, [&](RingObject* o) {
      if (!o->is_sig() || as_sig(o)->signer()->pkalg != kPkEcdsa || !f->is_member(as_sig(o)->signer())) return;
      EXPECT_EQ(o->trust & kGood, kGood) << "signature type " << int(as_sig(o)->type);
      int64_t pos = 0;
      ASSERT_TRUE(probe.position(o, f->slot(), &pos));
      const size_t at = static_cast<size_t>(pos);
      size_t header = 0, length = 0;
      if ((original[at] & 0x40) != 0) {  // new form
        const uint8_t l0 = original[at + 1];
        ASSERT_NE(l0, 255);
        if (l0 < 192) {
          header = 2;
          length = l0;
        } else {
          header = 3;
          length = ((size_t{l0} - 192) << 8) + original[at + 2] + 192;
        }
      } else {
        const size_t n = size_t{1} << (original[at] & 3);
        header = 1 + n;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | original[at + 1 + i];
      }
      ends.push_back(at + header + length);
    });
  }
  // 4 self-certifications, Nia's subkey binding, 4 certifications of other keys.
  ASSERT_EQ(ends.size(), 9u);
  for (size_t end : ends) {
    Bytes changed = original;
    changed[end - 1] ^= 0x01;
    RingPool pool;
    MemoryByteSource src(changed);
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool, &src, true, &rc);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(check_signatures(pool, f, false), 0);
    int bad = 0;
    walk_pool(pool, [&](RingObject* o) {
      if (!o->is_sig() || as_sig(o)->signer()->pkalg != kPkEcdsa || !f->is_member(as_sig(o)->signer())) return;
      if ((o->trust & kGood) == kSigTrustChecked) ++bad;
      else EXPECT_EQ(o->trust & kGood, kGood);
    });
    EXPECT_EQ(bad, 1) << "byte " << end - 1;
  }
}

// Ed25519 signatures as current peers write them: Ed's self-certification, the binding of
// its Curve25519 subkey and its certifications of Rob and Dina verify good; one changed
// byte in the hashed area of each makes every one of them bad and leaves the rest alone.
TEST_F(SigCheck, Ed25519SignaturesVerifyGoodAndChangedOnesBad) {
  const std::vector<test::RawPacket> packets = test::split_packets(test::read_keydb_file("modern-public.pkr"));
  ASSERT_FALSE(packets.empty());
  int good_by_others[2] = {0, 0};
  for (bool damage : {true, false}) {
    Bytes ring;
    int ed_sigs = 0;
    for (const test::RawPacket& p : packets) {
      Bytes body = p.body;
      if (p.tag == 2 && body.size() > 6 && body[0] == 4 && body[2] == kPkEddsa) {
        ++ed_sigs;
        if (damage) body[6 + ((body[4] << 8) | body[5]) - 1] ^= 0x01;
      }
      test::append(ring, test::packet(p.tag, body));
    }
    EXPECT_EQ(ed_sigs, 4);
    RingPool pool;
    MemoryByteSource src(ring);
    int32_t rc = 1;
    // Untrusted: the trust packets the other implementation wrote say nothing to us.
    RingFile* f = open_ring_file(pool, &src, false, &rc);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(check_signatures(pool, f, false), 0);
    int by_ed = 0;
    walk_pool(pool, [&](RingObject* o) {
      if (!o->is_sig() || !f->is_member(as_sig(o)->signer())) return;
      RingKey* signer = as_sig(o)->signer();
      if (signer->pkalg == kPkEddsa) {
        ++by_ed;
        EXPECT_EQ(o->trust & kGood, damage ? kSigTrustChecked : kGood) << "type " << int(as_sig(o)->type);
      } else if ((o->trust & kGood) == kGood) {
        ++good_by_others[damage];
      }
    });
    EXPECT_EQ(by_ed, 4);
  }
  EXPECT_EQ(good_by_others[0], good_by_others[1]);
  EXPECT_GE(good_by_others[0], 3);  // at least Rob's and the DSA keys' own
}

// The signing subkeys on Ed25519 of a real key carry a back-signature (type 0x19, RFC 4880
// section 5.2.1) made by the subkey itself, embedded in their binding: it verifies as the
// peer made it, and not once a byte of it is changed.
TEST_F(SigCheck, Ed25519BackSignaturesOfARealKeyVerify) {
  const std::vector<test::RawPacket> ps = test::split_packets(test::read_keydb_file("real/025AFE95AC9DF31B.pkr"));
  const Bytes& primary = ps.at(0).body;
  auto hash_key = [](HashContext& h, const Bytes& body) {
    const uint8_t head[3] = {0x99, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    h.update(head, 3);
    h.update(body);
  };
  int checked = 0;
  for (size_t i = 1; i + 1 < ps.size(); ++i) {
    if (ps[i].tag != 14 || ps[i].body.size() < 6 || ps[i].body[5] != kPkEddsa) continue;
    const Bytes& subkey = ps[i].body;
    const Bytes& binding = ps[i + 1].body;
    auto found = find_subpacket(binding, 32, 0);
    ASSERT_TRUE(found.match) << i;
    const Bytes back(found.match->data.begin(), found.match->data.end());
    ASSERT_EQ(back[1], 0x19);
    ASSERT_EQ(back[2], kPkEddsa);
    auto pub = create_public_key(kPkEddsa, std::span<const uint8_t>(subkey).subspan(6));
    ASSERT_TRUE(pub.ok()) << pub.code();
    const HashDesc* desc = hash_by_number(back[3]);
    ASSERT_NE(desc, nullptr);
    const size_t hashed_len = 6 + ((back[4] << 8) | back[5]);
    const size_t unhashed_len = (back[hashed_len] << 8) | back[hashed_len + 1];
    const std::span<const uint8_t> material = std::span<const uint8_t>(back).subspan(hashed_len + 2 + unhashed_len + 2);
    for (bool damage : {false, true}) {
      Bytes hashed(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(hashed_len));
      if (damage) hashed.back() ^= 0x01;
      HashContext h(*desc);
      hash_key(h, primary);
      hash_key(h, subkey);
      h.update(hashed);
      const uint32_t n = static_cast<uint32_t>(hashed.size());
      const uint8_t trailer[6] = {4, 0xFF, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      h.update(trailer, 6);
      EXPECT_EQ(pub.value()->verify(0x19, material, *desc, h.final()), damage ? 0 : 1) << i;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

// A P-384 key from a public distribution keyring: every signature it made on itself (user
// IDs, a user attribute, the bindings of its ECDSA and ECDH subkeys) verifies good.
TEST_F(SigCheck, EcdsaP384KeyOfADistributionKeyringVerifiesItsOwnSignatures) {
  RingFile* f = open_fixture("real/47D37F29E62EB8FF.pkr");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(check_signatures(pool_, f, false), 0);
  int own = 0, on_attribute = 0, bindings = 0;
  walk_pool(pool_, [&](RingObject* o) {
    if (!o->is_sig() || !f->is_member(as_sig(o)->signer())) return;
    EXPECT_EQ(o->trust & kGood, kGood) << "signature type " << int(as_sig(o)->type);
    ++own;
    if (o->parent()->is_name() && as_name(o->parent())->cert_hash_octet() == 0xD1) ++on_attribute;
    if (o->parent()->is_subkey()) ++bindings;
  });
  EXPECT_EQ(on_attribute, 1);
  EXPECT_EQ(bindings, 2);
  EXPECT_EQ(own, 7);  // 4 user IDs, the attribute, 2 bindings
}

}  // namespace
}  // namespace owl
