// Keys from a public keyring, packet for packet as several implementations wrote them:
// every object they hold is read, in its place, with no trouble, and every signature
// names its signer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keydb/byte_source.h"
#include "keydb/packet_header.h"
#include "keydb/packet_util.h"
#include "keydb/ring_reader.h"

namespace owl {
namespace {

struct RealKey {
  const char* file;  // under real/, named by the key ID of its primary key
  const char* key_id;
  uint8_t algorithm;
  uint16_t bits;
  size_t subkeys, user_ids, attributes, sigs;
  std::vector<std::pair<uint8_t, uint16_t>> subkey_algorithms;  // algorithm, bits
};

void PrintTo(const RealKey& k, std::ostream* os) { *os << k.file; }

const RealKey kRealKeys[] = {
    {"009B33756B9AAA55.pkr", "009B33756B9AAA55", 1, 4096, 1, 2, 0, 74, {{1, 4096}}},
    {"19B267802103329F.pkr", "19B267802103329F", 1, 4096, 1, 8, 0, 14, {{1, 4096}}},
    {"025AFE95AC9DF31B.pkr",
     "025AFE95AC9DF31B",
     1,
     8192,
     8,
     8,
     0,
     39,
     {{1, 8192}, {1, 8192}, {1, 4096}, {1, 4096}, {22, 255}, {18, 255}, {22, 255}, {18, 255}}},
    {"47D37F29E62EB8FF.pkr", "47D37F29E62EB8FF", 19, 384, 2, 4, 1, 17, {{19, 384}, {18, 384}}},
};

class RealKeyrings : public testing::TestWithParam<RealKey> {
 protected:
  RingFile* open(const test::Bytes& bytes) {
    buffers_.push_back(std::make_unique<test::Bytes>(bytes));
    sources_.push_back(std::make_unique<MemoryByteSource>(*buffers_.back()));
    int32_t rc = 1;
    RingFile* f = open_ring_file(pool_, sources_.back().get(), true, &rc);
    EXPECT_EQ(rc, 0);
    return f;
  }

  RingPool pool_;
  std::vector<std::unique_ptr<test::Bytes>> buffers_;
  std::vector<std::unique_ptr<MemoryByteSource>> sources_;
};

TEST_P(RealKeyrings, EveryObjectIsReadInItsPlace) {
  const RealKey& c = GetParam();
  const test::Bytes bytes = test::read_keydb_file(std::string("real/") + c.file);
  ASSERT_FALSE(bytes.empty());
  RingFile* f = open(bytes);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->troubles(), nullptr);
  EXPECT_FALSE(f->dirty());

  // One key in the file; the others in the pool are placeholders for its certifiers.
  RingKey* key = nullptr;
  for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
    if (!f->is_member(k)) continue;
    EXPECT_EQ(key, nullptr);
    key = k;
  }
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(test::to_hex(key->keyid), c.key_id);
  EXPECT_EQ(key->pkalg, c.algorithm);
  EXPECT_EQ(key->bits, c.bits);
  EXPECT_FALSE(key->bad_parse());

  // Walk the tree in order: it must follow the packets of the file one for one.
  std::vector<int64_t> positions;
  size_t user_ids = 0, attributes = 0, sigs = 0;
  std::vector<std::pair<uint8_t, uint16_t>> subkeys;
  walk_tree(key, [&](RingObject* o) {
    int64_t pos = -1;
    EXPECT_TRUE(pool_.position(o, f->slot(), &pos));
    positions.push_back(pos);
    EXPECT_FALSE(o->is_unknown());
    if (o->is_subkey()) {
      subkeys.emplace_back(as_key(o)->pkalg, as_key(o)->bits);
      EXPECT_FALSE(o->bad_parse());
    } else if (o->is_attribute()) {
      ++attributes;
    } else if (o->is_user_id()) {
      ++user_ids;
    } else if (o->is_sig()) {
      ++sigs;
      const RingSig* s = as_sig(o);
      EXPECT_FALSE(s->bad_parse()) << "signature at " << pos;
      ASSERT_NE(s->signer(), nullptr);
      EXPECT_NE(s->signer()->keyid, (std::array<uint8_t, 8>{})) << "signature at " << pos;
      EXPECT_NE(s->created, 0u);
    }
  });
  EXPECT_EQ(subkeys, c.subkey_algorithms);
  EXPECT_EQ(user_ids, c.user_ids);
  EXPECT_EQ(attributes, c.attributes);
  EXPECT_EQ(sigs, c.sigs);
  std::vector<int64_t> in_file;
  MemoryByteSource in(bytes);
  for (PacketHeader h; read_packet_header(in, h) > 0;) {
    in_file.push_back(h.position);
    ASSERT_EQ(skip_bytes(in, h.length), 0);
  }
  EXPECT_EQ(positions, in_file);

  // Every user ID, attribute and signature is certified by the key itself at least once.
  for (RingObject* c2 = key->first_child(); c2 != nullptr; c2 = c2->next) {
    bool self = false;
    for (RingObject* s = c2->first_child(); s != nullptr; s = s->next) {
      if (s->is_sig() && as_sig(s)->signer() == key) self = true;
    }
    EXPECT_TRUE(self);
  }

  // Every object reads back as it is in the file.
  walk_tree(key, [&](RingObject* o) { EXPECT_TRUE(pool_.fetch(o).ok()); });

  // Read twice: the same objects, nothing new.
  const size_t objects = pool_.object_count();
  RingFile* again = open(bytes);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->troubles(), nullptr);
  EXPECT_EQ(pool_.object_count(), objects);
}

INSTANTIATE_TEST_SUITE_P(Keys, RealKeyrings, testing::ValuesIn(kRealKeys),
                         [](const testing::TestParamInfo<RealKey>& i) {
                           return std::string("key_") + i.param.key_id;
                         });

}  // namespace
}  // namespace owl
