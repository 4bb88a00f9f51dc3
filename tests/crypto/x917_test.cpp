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
