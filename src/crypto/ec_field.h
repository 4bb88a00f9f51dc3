// Fixed-width arithmetic modulo an odd prime of at most 64 N bits, for the fields and the
// group orders of the short Weierstrass curves (not part of the public interface).
//
// Elements are N little-endian 64-bit words in Montgomery form (x R mod m, R = 2^(64 N)).
// Every operation takes the same time whatever the values: no branch and no memory
// access depends on them; the modulus and exponents of the inverse are public. The
// contexts are built at compile time from the curves' constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace owl::ec_detail {

using u64 = uint64_t;
using u128 = unsigned __int128;

template <size_t N>
using Limbs = std::array<u64, N>;

/// All ones when x is 0, else 0.
constexpr u64 zero_mask(u64 x) { return ((x | (0 - x)) >> 63) - 1; }

template <size_t N>
constexpr u64 is_zero_mask(const Limbs<N>& a) {
  u64 acc = 0;
  for (size_t i = 0; i < N; ++i) acc |= a[i];
  return zero_mask(acc);
}

/// r = mask ? b : a, word by word.
template <size_t N>
constexpr void select(Limbs<N>& r, u64 mask, const Limbs<N>& a, const Limbs<N>& b) {
  for (size_t i = 0; i < N; ++i) r[i] = (a[i] & ~mask) | (b[i] & mask);
}

/// r = a - b; returns the borrow (0 or 1).
template <size_t N>
constexpr u64 sub_words(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
  u64 borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return borrow;
}

/// r = a + b; returns the carry.
template <size_t N>
constexpr u64 add_words(Limbs<N>& r, const Limbs<N>& a, const Limbs<N>& b) {
  u64 carry = 0;
  for (size_t i = 0; i < N; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  return carry;
}

/// a < b as a mask (all ones), compared in constant time.
template <size_t N>
constexpr u64 less_mask(const Limbs<N>& a, const Limbs<N>& b) {
  Limbs<N> t{};
  return 0 - sub_words(t, a, b);
}

/// Big-endian bytes (at most 8 N) into words; excess high bytes are dropped.
template <size_t N>
constexpr Limbs<N> limbs_from_be(std::span<const uint8_t> bytes) {
  Limbs<N> r{};
  const size_t n = bytes.size();
  for (size_t i = 0; i < n && i < 8 * N; ++i) r[i / 8] |= static_cast<u64>(bytes[n - 1 - i]) << (8 * (i % 8));
  return r;
}

/// Words into `out.size()` big-endian bytes (the low ones).
template <size_t N>
constexpr void limbs_to_be(const Limbs<N>& a, std::span<uint8_t> out) {
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = i < 8 * N ? static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8))) : 0;
}

/// Hex digits (no prefix) into words, for the curve constants.
template <size_t N>
constexpr Limbs<N> limbs_from_hex(const char* hex) {
  size_t len = 0;
  while (hex[len] != 0) ++len;
  Limbs<N> r{};
  for (size_t i = 0; i < len && i < 16 * N; ++i) {
    const char c = hex[len - 1 - i];
    const u64 v = c >= '0' && c <= '9' ? static_cast<u64>(c - '0')
                  : c >= 'a' && c <= 'f' ? static_cast<u64>(c - 'a' + 10)
                                         : static_cast<u64>(c - 'A' + 10);
    r[i / 16] |= v << (4 * (i % 16));
  }
  return r;
}

/// The arithmetic modulo one odd m < 2^(64 N).
template <size_t N>
struct ModField {
  using Fe = Limbs<N>;

  Fe m{};
  u64 minv = 0;  // -m^-1 mod 2^64
  Fe one{};      // R mod m
  Fe r2{};       // R^2 mod m
  size_t bits = 0;

  constexpr explicit ModField(const Fe& modulus) : m(modulus) {
    // Newton's iteration for m^-1 mod 2^64 (m odd: 1 is right to 1 bit, each step doubles).
    u64 inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - m[0] * inv;
    minv = 0 - inv;
    for (size_t i = N; i-- > 0;) {
      if (m[i] != 0) {
        bits = 64 * i;
        for (u64 w = m[i]; w != 0; w >>= 1) ++bits;
        break;
      }
    }
    // R mod m and R^2 mod m by doublings of 1 (only at compile time or once per context).
    Fe x{};
    x[0] = 1;
    for (size_t i = 0; i < 128 * N; ++i) {
      if (i == 64 * N) one = x;
      x = add(x, x);
    }
    r2 = x;
  }

  /// a + b mod m (a, b < m).
  constexpr Fe add(const Fe& a, const Fe& b) const {
    Fe s{}, t{};
    const u64 carry = add_words(s, a, b);
    const u64 borrow = sub_words(t, s, m);
    // Keep s when the sum fitted and was below m.
    const u64 keep = (0 - borrow) & ~(0 - carry);
    Fe r{};
    select(r, keep, t, s);
    return r;
  }

  /// a - b mod m (a, b < m).
  constexpr Fe sub(const Fe& a, const Fe& b) const {
    Fe d{}, t{};
    const u64 borrow = sub_words(d, a, b);
    add_words(t, d, m);
    Fe r{};
    select(r, 0 - borrow, d, t);
    return r;
  }

  constexpr Fe neg(const Fe& a) const { return sub(Fe{}, a); }

  /// a b R^-1 mod m (operands below m), by the coarsely integrated operand scanning form.
  constexpr Fe mul(const Fe& a, const Fe& b) const {
    u64 t[N + 2] = {};
    for (size_t i = 0; i < N; ++i) {
      u64 c = 0;
      for (size_t j = 0; j < N; ++j) {
        const u128 p = static_cast<u128>(a[j]) * b[i] + t[j] + c;
        t[j] = static_cast<u64>(p);
        c = static_cast<u64>(p >> 64);
      }
      u128 s = static_cast<u128>(t[N]) + c;
      t[N] = static_cast<u64>(s);
      t[N + 1] = static_cast<u64>(s >> 64);
      const u64 q = t[0] * minv;
      u128 p = static_cast<u128>(q) * m[0] + t[0];
      c = static_cast<u64>(p >> 64);
      for (size_t j = 1; j < N; ++j) {
        p = static_cast<u128>(q) * m[j] + t[j] + c;
        t[j - 1] = static_cast<u64>(p);
        c = static_cast<u64>(p >> 64);
      }
      s = static_cast<u128>(t[N]) + c;
      t[N - 1] = static_cast<u64>(s);
      t[N] = t[N + 1] + static_cast<u64>(s >> 64);
    }
    // t < 2m: subtract m unless that borrows past the top word.
    Fe lo{}, d{};
    for (size_t i = 0; i < N; ++i) lo[i] = t[i];
    const u64 borrow = sub_words(d, lo, m);
    const u64 keep = zero_mask(t[N]) & (0 - borrow);  // t below m: t[N] == 0 and borrowed
    Fe r{};
    select(r, keep, d, lo);
    return r;
  }

  constexpr Fe sqr(const Fe& a) const { return mul(a, a); }

  /// Into Montgomery form, a < m.
  constexpr Fe to_mont(const Fe& a) const { return mul(a, r2); }
  /// Out of Montgomery form.
  constexpr Fe from_mont(const Fe& a) const {
    Fe unit{};
    unit[0] = 1;
    return mul(a, unit);
  }

  /// a^e for a public exponent e (Montgomery form in and out), by 4-bit fixed windows; the
  /// sequence of operations depends on e only.
  constexpr Fe pow(const Fe& a, const Fe& e) const {
    Fe table[16] = {};
    table[0] = one;
    for (size_t i = 1; i < 16; ++i) table[i] = mul(table[i - 1], a);
    Fe r = one;
    for (size_t w = 16 * N; w-- > 0;) {
      r = sqr(sqr(sqr(sqr(r))));
      const unsigned digit = static_cast<unsigned>(e[w / 16] >> (4 * (w % 16))) & 15;
      // The table index is a digit of the public exponent; every entry is read anyway so
      // that the same code serves secret exponents.
      Fe pick{};
      for (unsigned i = 0; i < 16; ++i) select(pick, zero_mask(static_cast<u64>(i ^ digit)), pick, table[i]);
      r = mul(r, pick);
    }
    return r;
  }

  /// a^-1 = a^(m - 2) for prime m (0 maps to 0).
  constexpr Fe inv(const Fe& a) const {
    Fe e = m;
    Fe two{};
    two[0] = 2;
    sub_words(e, m, two);
    return pow(a, e);
  }

  /// Whether a (plain form) is below m, as a mask.
  constexpr u64 reduced_mask(const Fe& a) const { return less_mask(a, m); }
};

}  // namespace owl::ec_detail
