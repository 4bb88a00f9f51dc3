#include "crypto/x917.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "crypto/random_pool.h"

namespace owl {
namespace {

TEST(X917, GetOfTwentyBytesTakesThreeStepsAndDebitsUpFront) {
  RandomPool pool;
  const uint8_t seed[] = {'s', 'e', 'e', 'd'};
  pool.add(seed);
  auto gen = X917Generator::create(&kCast5Desc, pool);
  ASSERT_NE(gen, nullptr);
  pool.reset_estimate(1000);
  std::array<uint8_t, 20> out{};
  gen->get(out, 160);
  EXPECT_EQ(gen->steps(), 3u);
  EXPECT_EQ(gen->available(), 4u);
  EXPECT_EQ(pool.estimate(), 840u);
  // The 4 bytes left over are handed out before the next step.
  std::array<uint8_t, 4> more{};
  gen->get(more, 0);
  EXPECT_EQ(gen->steps(), 3u);
  EXPECT_EQ(gen->available(), 0u);
}

// A source handing out a fixed byte sequence, recording the debits it was asked for.
class ScriptedSource final : public RandomSource {
 public:
  const char* name() const override { return "scripted"; }
  void add(std::span<const uint8_t>) override {}
  void get(std::span<uint8_t> out, unsigned bits) override {
    for (auto& b : out) b = uint8_t(next_++ * 29 + 3);
    if (bits != 0) debits_.push_back({bits, out.size()});
  }
  void stir() override {}
  void wipe() override {}
  std::vector<std::pair<unsigned, size_t>> debits_;

 private:
  unsigned next_ = 0;
};

// The generator against the construction written out over a CFB context: a zero-keyed
// context washed with the first 32 source bytes, then per block T from the source:
// V ^= T; R = E(V); V = E(R ^ T), R handed out in order.
TEST(X917, StepsFollowTheConstruction) {
  ScriptedSource src, model_src;
  auto gen = X917Generator::create(&kCast5Desc, src);
  ASSERT_NE(gen, nullptr);
  CfbContext cfb(kCast5Desc);
  uint8_t seed[32];
  model_src.get(seed, 0);
  cfb.wash(seed);
  std::vector<uint8_t> expected;
  uint8_t v[8], r[8], t[8];
  std::copy(cfb.reg().begin(), cfb.reg().end(), v);
  for (int step = 0; step < 3; ++step) {
    model_src.get(t, 0);
    for (int i = 0; i < 8; ++i) v[i] ^= t[i];
    cfb.cipher().encrypt_block(v, r);
    for (int i = 0; i < 8; ++i) v[i] = r[i] ^ t[i];
    cfb.cipher().encrypt_block(v, v);
    expected.insert(expected.end(), r, r + 8);
  }
  std::vector<uint8_t> out(20);
  gen->get(out, 160);
  EXPECT_EQ(out, std::vector<uint8_t>(expected.begin(), expected.begin() + 20));
  // The debit comes first, as one call of length 0; the blocks are drawn without it.
  ASSERT_EQ(src.debits_.size(), 1u);
  EXPECT_EQ(src.debits_[0], std::make_pair(160u, size_t(0)));
  std::vector<uint8_t> rest(4);
  gen->get(rest, 0);
  EXPECT_EQ(rest, std::vector<uint8_t>(expected.begin() + 20, expected.end()));
}

TEST(X917, OutputDoesNotDependOnHowItIsSplit) {
  auto draw = [](std::vector<size_t> sizes) {
    RandomPool pool;
    const uint8_t seed[] = {1, 2, 3};
    pool.add(seed);
    auto gen = X917Generator::create(&kCast5Desc, pool);
    std::vector<uint8_t> all;
    for (size_t n : sizes) {
      std::vector<uint8_t> part(n);
      gen->get(part, 0);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  EXPECT_EQ(draw({37}), draw({1, 7, 8, 21}));
}

TEST(X917, DetachedGeneratorsDependOnlyOnWhatIsAdded) {
  auto a = create_detached_generator();
  auto b = create_detached_generator();
  auto c = create_detached_generator();
  ASSERT_TRUE(a && b && c);
  const uint8_t key1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t key2[8] = {1, 2, 3, 4, 5, 6, 7, 9};
  a->add(key1);
  b->add(key1);
  c->add(key2);
  std::array<uint8_t, 24> x{}, y{}, z{};
  a->get(x, 0);
  b->get(y, 0);
  c->get(z, 0);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  // A stir washes V, so the stream moves on differently from an unstirred twin.
  a->stir();
  a->get(x, 0);
  b->get(y, 0);
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace owl
