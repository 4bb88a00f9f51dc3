// GF(2^255 - 19): conversions, inversion and the square-root exponent.
#include "crypto/curve25519_field.h"

namespace owl::f25519 {

namespace {

u64 load64(const uint8_t* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void from_bytes(Fe& r, std::span<const uint8_t, 32> s) {
  const u64 w0 = load64(s.data()), w1 = load64(s.data() + 8), w2 = load64(s.data() + 16),
            w3 = load64(s.data() + 24);
  r.v[0] = w0 & kMask51;
  r.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  r.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  r.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  r.v[4] = (w3 >> 12) & kMask51;
}

void to_bytes(std::span<uint8_t, 32> s, const Fe& a) {
  Fe t;
  carry(t, a);
  carry(t, t);
  // Now t < 2^255 + 2^13 or so, with every limb below 2^51 after one more exact pass.
  u64 h0 = t.v[0], h1 = t.v[1], h2 = t.v[2], h3 = t.v[3], h4 = t.v[4];
  h1 += h0 >> 51; h0 &= kMask51;
  h2 += h1 >> 51; h1 &= kMask51;
  h3 += h2 >> 51; h2 &= kMask51;
  h4 += h3 >> 51; h3 &= kMask51;
  h0 += 19 * (h4 >> 51); h4 &= kMask51;
  h1 += h0 >> 51; h0 &= kMask51;
  // The value h < 2^255 is below 2p; q = 1 exactly when h >= p, i.e. h + 19 >= 2^255.
  u64 q = (h0 + 19) >> 51;
  q = (h1 + q) >> 51;
  q = (h2 + q) >> 51;
  q = (h3 + q) >> 51;
  q = (h4 + q) >> 51;
  h0 += 19 * q;
  h1 += h0 >> 51; h0 &= kMask51;
  h2 += h1 >> 51; h1 &= kMask51;
  h3 += h2 >> 51; h2 &= kMask51;
  h4 += h3 >> 51; h3 &= kMask51;
  h4 &= kMask51;  // drops the 2^255 of h + 19 q - 2^255
  const u64 w[4] = {h0 | (h1 << 51), (h1 >> 13) | (h2 << 38), (h2 >> 26) | (h3 << 25), (h3 >> 39) | (h4 << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) s[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
}

namespace {

// a^(2^250 - 1) into r and a^11 into a11, the common start of the two chains below:
// 249 squarings and 11 products.
void pow2_250_1(Fe& r, Fe& a11, const Fe& a) {
  Fe t0, t1, t2, t3;
  sqr(t0, a);            // 2
  sqr_n(t1, t0, 2);      // 8
  mul(t1, a, t1);        // 9
  mul(t0, t0, t1);       // 11
  sqr(t2, t0);           // 22
  mul(t1, t1, t2);       // 2^5 - 1
  sqr_n(t2, t1, 5);
  mul(t1, t2, t1);       // 2^10 - 1
  sqr_n(t2, t1, 10);
  mul(t2, t2, t1);       // 2^20 - 1
  sqr_n(t3, t2, 20);
  mul(t2, t3, t2);       // 2^40 - 1
  sqr_n(t2, t2, 10);
  mul(t1, t2, t1);       // 2^50 - 1
  sqr_n(t2, t1, 50);
  mul(t2, t2, t1);       // 2^100 - 1
  sqr_n(t3, t2, 100);
  mul(t2, t3, t2);       // 2^200 - 1
  sqr_n(t2, t2, 50);
  mul(r, t2, t1);        // 2^250 - 1
  a11 = t0;
}

}  // namespace

void invert(Fe& r, const Fe& a) {
  // a^(2^255 - 21) = (a^(2^250 - 1))^(2^5) a^11.
  Fe t, a11;
  pow2_250_1(t, a11, a);
  sqr_n(t, t, 5);        // 2^255 - 2^5
  mul(r, t, a11);        // 2^255 - 21
}

void pow22523(Fe& r, const Fe& a) {
  // a^(2^252 - 3) = (a^(2^250 - 1))^4 a.
  Fe t, a11;
  pow2_250_1(t, a11, a);
  sqr_n(t, t, 2);        // 2^252 - 4
  mul(r, t, a);          // 2^252 - 3
}

u64 is_zero(const Fe& a) {
  uint8_t s[32];
  to_bytes(s, a);
  u64 acc = 0;
  for (uint8_t b : s) acc |= b;
  return ((acc | (0 - acc)) >> 63) ^ 1;
}

u64 is_negative(const Fe& a) {
  uint8_t s[32];
  to_bytes(s, a);
  return s[0] & 1;
}

u64 equal(const Fe& a, const Fe& b) {
  Fe d;
  sub(d, a, b);
  return is_zero(d);
}

}  // namespace owl::f25519
