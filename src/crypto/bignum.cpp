#include "crypto/bignum.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "crypto/bignum_word.h"
#include "crypto/mont52_ifma.h"

namespace owl {

using Word = bnw::Word;
using Words = SecureVector<Word>;

namespace {

// Every operation that allocates runs under this guard: std::bad_alloc from the wiping
// allocator (or std::length_error for a size no vector can hold) becomes kBigNumNoMem.
// Operations allocate before they change the destination, so a failure leaves it as it
// was.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kBigNumNoMem;
  } catch (const std::length_error&) {
    return kBigNumNoMem;
  }
}

constexpr size_t words_for_bits(size_t bits) {
  return bits / bnw::kWordBits + (bits % bnw::kWordBits != 0 ? 1 : 0);
}

// True when bytes offset .. offset + len (plus a word of slack) are addressable.
constexpr bool byte_range_ok(size_t offset, size_t len) {
  return len <= std::numeric_limits<size_t>::max() / 2 &&
         offset <= std::numeric_limits<size_t>::max() / 2 - len;
}

}  // namespace

// Storage management for the operations below. Invariant kept by every operation: the
// words from size_ up to the allocation are zero.
class BigNumAccess {
 public:
  static Word* w(BigNum& x) noexcept { return x.words_.data(); }
  static const Word* w(const BigNum& x) noexcept { return x.words_.data(); }
  static size_t n(const BigNum& x) noexcept { return x.size_; }

  // Makes room for n words; the value is unchanged. A new block has n rounded up to an
  // even number of words; the old one is wiped as it is released. Throws std::bad_alloc
  // with the number unchanged.
  static void grow(BigNum& x, size_t n) {
    if (n <= x.words_.size()) return;
    if (n > BigNum::kMaxBits / bnw::kWordBits) throw std::bad_alloc();
    Words fresh((n + 1) & ~size_t{1});
    std::copy_n(x.words_.data(), x.size_, fresh.data());
    fresh.swap(x.words_);
  }

  // Sets the length to the normalized length of the first n words (n within the
  // allocation) and zeros every word above it that may have been written.
  static void finish(BigNum& x, size_t n) noexcept {
    size_t top = std::max(x.size_, n);
    size_t len = bnw::normalize(x.words_.data(), n);
    std::fill(x.words_.data() + len, x.words_.data() + top, Word{0});
    x.size_ = len;
  }
};

namespace {

using A = BigNumAccess;

bool below(const Word* a, size_t an, const Word* b, size_t bn) noexcept {
  return an < bn || (an == bn && bnw::cmp_n(a, b, an) < 0);
}

// q (ql words) = x / y and rem (rl words) = x mod y for a normalized x and a non-zero,
// normalized y; q has room for xl words, rem for yl; su and sd are scratch of xl + 1 and
// yl words. Allocates nothing.
void divide_into(Word* q, size_t* ql, Word* rem, size_t* rl, const Word* x, size_t xl, const Word* y, size_t yl,
                 Word* su, Word* sd) noexcept {
  if (below(x, xl, y, yl)) {
    *ql = 0;
    std::copy_n(x, xl, rem);
    *rl = xl;
    return;
  }
  if (yl == 1) {
    rem[0] = bnw::divrem_1(q, x, xl, y[0]);
    *ql = bnw::normalize(q, xl);
    *rl = rem[0] != 0 ? 1 : 0;
    return;
  }
  // Knuth's algorithm D on copies shifted so that the divisor's top bit is set.
  const unsigned s = static_cast<unsigned>(bnw::kWordBits - bnw::word_bits(y[yl - 1]));
  if (s != 0) {
    su[xl] = bnw::lshift(su, x, xl, s);
    bnw::lshift(sd, y, yl, s);
  } else {
    std::copy_n(x, xl, su);
    su[xl] = 0;
    std::copy_n(y, yl, sd);
  }
  bnw::divrem(q, su, xl, sd, yl);
  if (s != 0)
    bnw::rshift(rem, su, yl, s);
  else
    std::copy_n(su, yl, rem);
  *ql = bnw::normalize(q, xl - yl + 1);
  *rl = bnw::normalize(rem, yl);
}

// q (an - dn + 1 words, or null when only the remainder is wanted) and r (dn words) get
// a / d and a mod d, for an >= dn and a normalized, non-zero d. Throws bad_alloc.
void divide_words(Word* q, Word* r, const Word* a, size_t an, const Word* d, size_t dn) {
  const size_t qn = an - dn + 1;
  Words scratch(an + 1 + dn + (q == nullptr ? qn : 0));
  if (q == nullptr) q = scratch.data() + an + 1 + dn;
  size_t ql = 0;
  size_t rl = 0;
  divide_into(q, &ql, r, &rl, a, bnw::normalize(a, an), d, dn, scratch.data(), scratch.data() + an + 1);
  std::fill(q + ql, q + qn, Word{0});
  std::fill(r + rl, r + dn, Word{0});
}

// out (mn words) = a mod m, for a normalized, non-zero m of mn words. Throws bad_alloc.
void reduce_words(Word* out, const Word* a, size_t an, const Word* m, size_t mn) {
  an = bnw::normalize(a, an);
  if (below(a, an, m, mn)) {
    std::copy_n(a, an, out);
    std::fill(out + an, out + mn, Word{0});
    return;
  }
  divide_words(nullptr, out, a, an, m, mn);
}

// q (optional) and r get a / d and a mod d; d is not 0. Works on temporaries, so any of
// the numbers may be the same.
int divide(BigNum* q, BigNum& r, const BigNum& a, const BigNum& d) {
  const size_t dn = A::n(d);
  if (dn == 0) return kBigNumNoMem;
  return guarded([&] {
    const size_t an = A::n(a);
    BigNum tq;
    BigNum tr;
    if (below(A::w(a), an, A::w(d), dn)) {
      int rc = tr.copy(a);
      if (rc != 0) return rc;
    } else {
      A::grow(tq, an - dn + 1);
      A::grow(tr, dn);
      divide_words(A::w(tq), A::w(tr), A::w(a), an, A::w(d), dn);
      A::finish(tq, an - dn + 1);
      A::finish(tr, dn);
    }
    if (q != nullptr) q->swap(tq);
    r.swap(tr);
    return 0;
  });
}

}  // namespace

// ---- storage ---------------------------------------------------------------------------

BigNum::BigNum(BigNum&& other) noexcept : words_(std::move(other.words_)), size_(other.size_) {
  other.size_ = 0;  // a moved-from vector is empty
}

BigNum& BigNum::operator=(BigNum&& other) noexcept {
  if (this != &other) {
    words_.swap(other.words_);
    size_ = other.size_;
    other.free();
  }
  return *this;
}

void BigNum::free() noexcept {
  Words().swap(words_);  // the wiping allocator clears the block as it is released
  size_ = 0;
}

void BigNum::swap(BigNum& other) noexcept {
  words_.swap(other.words_);
  std::swap(size_, other.size_);
}

int BigNum::prealloc(size_t bits) {
  return guarded([&] {
    A::grow(*this, words_for_bits(bits));
    return 0;
  });
}

int BigNum::set_small(uint32_t w) {
  return guarded([&] {
    if (w != 0) A::grow(*this, 1);
    if (!words_.empty()) words_[0] = w;
    A::finish(*this, words_.empty() ? 0 : 1);
    return 0;
  });
}

int BigNum::copy(const BigNum& src) {
  if (&src == this) return 0;
  return guarded([&] {
    A::grow(*this, src.size_);
    std::copy_n(src.words_.data(), src.size_, words_.data());
    A::finish(*this, src.size_);
    return 0;
  });
}

// ---- bytes -----------------------------------------------------------------------------

namespace {

void put_byte(Word* w, size_t index, uint8_t value) noexcept {
  const unsigned shift = static_cast<unsigned>(index % 8) * 8;
  Word& x = w[index / 8];
  x = (x & ~(Word{0xff} << shift)) | (Word{value} << shift);
}

uint8_t get_byte(const Word* w, size_t n, size_t index) noexcept {
  if (index / 8 >= n) return 0;
  return static_cast<uint8_t>(w[index / 8] >> ((index % 8) * 8));
}

}  // namespace

int BigNum::import_be(std::span<const uint8_t> bytes, size_t offset) {
  if (bytes.empty()) return 0;
  if (!byte_range_ok(offset, bytes.size())) return kBigNumNoMem;
  return guarded([&] {
    const size_t need = (offset + bytes.size() + 7) / 8;
    A::grow(*this, need);
    const size_t top = offset + bytes.size() - 1;
    for (size_t k = 0; k < bytes.size(); ++k) put_byte(words_.data(), top - k, bytes[k]);
    A::finish(*this, std::max(size_, need));
    return 0;
  });
}

int BigNum::import_le(std::span<const uint8_t> bytes, size_t offset) {
  if (bytes.empty()) return 0;
  if (!byte_range_ok(offset, bytes.size())) return kBigNumNoMem;
  return guarded([&] {
    const size_t need = (offset + bytes.size() + 7) / 8;
    A::grow(*this, need);
    for (size_t k = 0; k < bytes.size(); ++k) put_byte(words_.data(), offset + k, bytes[k]);
    A::finish(*this, std::max(size_, need));
    return 0;
  });
}

void BigNum::export_be(std::span<uint8_t> out, size_t offset) const noexcept {
  if (out.empty()) return;
  if (!byte_range_ok(offset, out.size())) {
    std::fill(out.begin(), out.end(), uint8_t{0});  // far above any number's length
    return;
  }
  const size_t top = offset + out.size() - 1;
  for (size_t k = 0; k < out.size(); ++k) out[k] = get_byte(words_.data(), size_, top - k);
}

void BigNum::export_le(std::span<uint8_t> out, size_t offset) const noexcept {
  if (!byte_range_ok(offset, out.size())) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return;
  }
  for (size_t k = 0; k < out.size(); ++k) out[k] = get_byte(words_.data(), size_, offset + k);
}

// ---- queries ---------------------------------------------------------------------------

size_t BigNum::bit_length() const noexcept { return bnw::bit_count(words_.data(), size_); }

uint32_t BigNum::low_word() const noexcept {
  return size_ == 0 ? 0 : static_cast<uint32_t>(words_[0]);
}

bool BigNum::test_bit(size_t n) const noexcept {
  const size_t i = n / bnw::kWordBits;
  return i < size_ && ((words_[i] >> (n % bnw::kWordBits)) & 1) != 0;
}

int BigNum::set_bit(size_t n) {
  return guarded([&] {
    const size_t i = n / bnw::kWordBits;
    A::grow(*this, i + 1);
    words_[i] |= Word{1} << (n % bnw::kWordBits);
    A::finish(*this, std::max(size_, i + 1));
    return 0;
  });
}

void BigNum::clear_bit(size_t n) noexcept {
  const size_t i = n / bnw::kWordBits;
  if (i >= size_) return;
  words_[i] &= ~(Word{1} << (n % bnw::kWordBits));
  A::finish(*this, size_);
}

int BigNum::compare(const BigNum& b) const noexcept {
  if (size_ != b.size_) return size_ > b.size_ ? 1 : -1;
  return bnw::cmp_n(words_.data(), b.words_.data(), size_);
}

int BigNum::compare_small(uint32_t w) const noexcept {
  if (size_ > 1) return 1;
  const Word x = size_ == 0 ? 0 : words_[0];
  return x == w ? 0 : (x > w ? 1 : -1);
}

// ---- addition and subtraction ----------------------------------------------------------

int BigNum::add(const BigNum& b) {
  return guarded([&] {
    const size_t n = std::max(size_, b.size_);
    A::grow(*this, n + 1);
    // The words above size_ are zero, so both operands can be taken at length n.
    Word c = bnw::add(words_.data(), words_.data(), n, b.words_.data(), b.size_);
    words_[n] = c;
    A::finish(*this, n + 1);
    return 0;
  });
}

int BigNum::subtract(const BigNum& b) {
  return guarded([&] {
    const size_t n = std::max(size_, b.size_);
    A::grow(*this, n);
    Word borrow = bnw::sub(words_.data(), words_.data(), n, b.words_.data(), b.size_);
    // A borrow out means b was larger: the words hold 2^(64n) - (b - a).
    if (borrow != 0) bnw::negate(words_.data(), n);
    A::finish(*this, n);
    return borrow != 0 ? 1 : 0;
  });
}

int BigNum::add_small(uint32_t w) {
  return guarded([&] {
    A::grow(*this, size_ + 1);
    const size_t n = size_;
    words_[n] = bnw::add_1(words_.data(), words_.data(), n, w);  // for n = 0 this is w
    A::finish(*this, n + 1);
    return 0;
  });
}

int BigNum::subtract_small(uint32_t w) {
  return guarded([&] {
    if (size_ == 0) {
      int rc = set_small(w);
      return rc != 0 ? rc : (w != 0 ? 1 : 0);
    }
    if (size_ == 1 && words_[0] < w) {
      words_[0] = w - words_[0];
      return 1;
    }
    bnw::sub_1(words_.data(), words_.data(), size_, w);
    A::finish(*this, size_);
    return 0;
  });
}

// ---- shifts ----------------------------------------------------------------------------

int BigNum::shift_left(size_t n) {
  if (size_ == 0 || n == 0) return 0;
  return guarded([&] {
    const size_t words = n / bnw::kWordBits;
    const unsigned bits = static_cast<unsigned>(n % bnw::kWordBits);
    const size_t len = size_;
    A::grow(*this, len + words + 1);
    Word* w = words_.data();
    if (bits != 0) {
      w[len + words] = bnw::lshift(w + words, w, len, bits);
    } else {
      std::memmove(w + words, w, len * sizeof(Word));
    }
    std::fill(w, w + words, Word{0});
    A::finish(*this, len + words + 1);
    return 0;
  });
}

void BigNum::shift_right(size_t n) noexcept {
  if (size_ == 0 || n == 0) return;
  const size_t words = n / bnw::kWordBits;
  const unsigned bits = static_cast<unsigned>(n % bnw::kWordBits);
  if (words >= size_) {
    A::finish(*this, 0);
    return;
  }
  Word* w = words_.data();
  const size_t len = size_ - words;
  if (bits != 0)
    bnw::rshift(w, w + words, len, bits);
  else
    std::memmove(w, w + words, len * sizeof(Word));
  std::fill(w + len, w + size_, Word{0});
  A::finish(*this, len);
}

size_t BigNum::make_odd() noexcept {
  if (size_ == 0) return 0;
  size_t zeros = 0;
  size_t i = 0;
  while (words_[i] == 0) {
    zeros += bnw::kWordBits;
    ++i;
  }
  zeros += static_cast<size_t>(__builtin_ctzll(words_[i]));
  shift_right(zeros);
  return zeros;
}

uint32_t BigNum::remainder_small(uint32_t w) const noexcept {
  if (w == 0 || size_ == 0) return 0;
  if ((w & (w - 1)) == 0) return static_cast<uint32_t>(words_[0]) & (w - 1);
  return bnw::mod_small(words_.data(), size_, w);
}

// ---- multiplication and division ---------------------------------------------------------

int bn_square(BigNum& r, const BigNum& a) {
  return guarded([&] {
    const size_t an = A::n(a);
    if (an == 0) {
      A::finish(r, 0);
      return 0;
    }
    BigNum tmp;
    BigNum& dst = (&r == &a) ? tmp : r;
    A::grow(dst, 2 * an);
    bnw::sqr(A::w(dst), A::w(a), an);
    A::finish(dst, 2 * an);
    if (&dst == &tmp) r.swap(tmp);
    return 0;
  });
}

int bn_multiply(BigNum& r, const BigNum& a, const BigNum& b) {
  if (&a == &b) return bn_square(r, a);
  return guarded([&] {
    const BigNum* x = &a;
    const BigNum* y = &b;
    if (A::n(*x) < A::n(*y)) std::swap(x, y);  // the longer operand runs in the inner loop
    const size_t xn = A::n(*x);
    const size_t yn = A::n(*y);
    if (yn == 0) {
      A::finish(r, 0);
      return 0;
    }
    BigNum tmp;
    BigNum& dst = (&r == &a || &r == &b) ? tmp : r;
    A::grow(dst, xn + yn);
    bnw::mul(A::w(dst), A::w(*x), xn, A::w(*y), yn);
    A::finish(dst, xn + yn);
    if (&dst == &tmp) r.swap(tmp);
    return 0;
  });
}

int bn_multiply_small(BigNum& r, const BigNum& a, uint32_t w) {
  return guarded([&] {
    const size_t an = A::n(a);
    if (an == 0 || w == 0) {
      A::finish(r, 0);
      return 0;
    }
    A::grow(r, an + 1);  // when r is a, the product is formed in place, word by word
    Word c = bnw::mul_1(A::w(r), A::w(a), an, w);
    A::w(r)[an] = c;
    A::finish(r, an + 1);
    return 0;
  });
}

int bn_divide(BigNum& q, BigNum& r, const BigNum& a, const BigNum& d) {
  if (&q == &r) return kBigNumNoMem;
  return divide(&q, r, a, d);
}

int bn_remainder(BigNum& r, const BigNum& a, const BigNum& d) { return divide(nullptr, r, a, d); }

// ---- exponentiation --------------------------------------------------------------------

unsigned bn_window_width(size_t bits) noexcept {
  static constexpr size_t kThresholds[] = {5, 23, 80, 240, 672, 1792};
  unsigned w = 0;
  for (size_t t : kThresholds) w += bits > t ? 1 : 0;
  return w;
}

namespace {

// Per thread: signatures are verified on several threads at once.
thread_local uint64_t g_montgomery_products = 0;

// Arithmetic modulo an odd m of n words in Montgomery form (R = 2^(64n)), with scratch
// words for the algorithm that uses it (take()): its own, or a context's.
struct Montgomery {
  const Word* m;
  size_t n;
  Word minv;
  Words own;                  // the scratch when there is no context
  Word* t;                    // 2n words of product scratch, then the spare words
  const Word* rr = nullptr;   // R^2, R^3 and R mod m, from a context
  const Word* rrr = nullptr;
  const Word* r1 = nullptr;
  size_t spare;               // words after the product scratch not yet taken

  // With `extra` spare words. Throws bad_alloc.
  explicit Montgomery(const BigNum& mod, size_t extra = 0)
      : m(A::w(mod)), n(A::n(mod)), minv(bnw::mont_constant(m[0])), own(2 * n + extra), t(own.data()),
        spare(extra) {}
  // Over a context's modulus, powers of R and scratch (2n + extra words).
  Montgomery(const Word* mod, size_t words, Word inv, const Word* powers, Word* scratch, size_t extra)
      : m(mod), n(words), minv(inv), t(scratch), rr(powers), rrr(powers + words), r1(powers + 2 * words),
        spare(extra) {}

  // The next k spare words (their values are unspecified).
  Word* take(size_t k) {
    if (k > spare) throw std::bad_alloc();  // a caller that asked for too little
    Word* p = t + 2 * n + taken_;
    taken_ += k;
    spare -= k;
    return p;
  }

  void mul(Word* r, const Word* a, const Word* b) {
    ++g_montgomery_products;
    bnw::mont_mul(r, a, b, m, n, minv, t);
  }
  void sqr(Word* r, const Word* a) {
    ++g_montgomery_products;
    bnw::mont_sqr(r, a, m, n, minv, t);
  }
  // count squarings in a row.
  void sqr_repeat(Word* r, const Word* a, size_t count) {
    g_montgomery_products += count;
    bnw::mont_sqr_repeat(r, a, m, n, minv, t, count);
  }

  // r = x * R mod m for the xn words at x. With a context: one product by R^2 for x below
  // m, a reduction and a product by R^3 for x below m R; else (or beyond) one long
  // division. Throws bad_alloc.
  void to_mont(Word* r, const Word* x, size_t xn) {
    xn = bnw::normalize(x, xn);
    if (rr != nullptr && below(x, xn, m, n)) {
      std::copy_n(x, xn, r);
      std::fill(r + xn, r + n, Word{0});
      mul(r, r, rr);
      return;
    }
    if (rr != nullptr && (xn <= n || (xn <= 2 * n && below(x + n, xn - n, m, n)))) {
      std::copy_n(x, xn, t);
      std::fill(t + xn, t + 2 * n, Word{0});
      bnw::mont_redc(r, t, m, n, minv);  // x / R
      mul(r, r, rrr);
      return;
    }
    Words shifted(n + xn);
    std::copy_n(x, xn, shifted.data() + n);
    reduce_words(r, shifted.data(), n + xn, m, n);
  }
  void to_mont(Word* r, const BigNum& x) { to_mont(r, A::w(x), A::n(x)); }
  // r = R mod m, the Montgomery form of 1 (m above 1).
  void one(Word* r) {
    if (r1 != nullptr) {
      std::copy_n(r1, n, r);
      return;
    }
    const Word w = 1;
    to_mont(r, &w, 1);
  }

  // r = x / R mod m, the value taken out of Montgomery form.
  void from_mont(Word* r, const Word* x) {
    std::copy_n(x, n, t);
    std::fill(t + n, t + 2 * n, Word{0});
    bnw::mont_redc(r, t, m, n, minv);
  }

 private:
  size_t taken_ = 0;
};

// The sliding-window schedule of an exponent: events[i] is the odd window value by which
// the chain multiplies after squaring down to bit i, or 0. Windows span up to w + 1 bits.
void window_events(SecureVector<uint8_t>& events, const BigNum& e, unsigned w) {
  const size_t bits = e.bit_length();
  events.assign(bits, 0);
  size_t i = bits;
  while (i > 0) {
    size_t top = i - 1;
    if (!e.test_bit(top)) {
      --i;
      continue;
    }
    size_t low = top >= w ? top - w : 0;
    while (!e.test_bit(low)) ++low;
    unsigned value = 0;
    for (size_t k = top + 1; k-- > low;) value = (value << 1) | (e.test_bit(k) ? 1u : 0u);
    events[low] = static_cast<uint8_t>(value);
    i = low;
  }
}

// Table of the 2^w odd powers base^1, base^3, ... in Montgomery form. Lowers w until the
// table can be had. Throws bad_alloc when not even one entry can be.
unsigned build_table(Words& table, Montgomery& mt, const BigNum& base, unsigned w) {
  const size_t n = mt.n;
  for (;;) {
    try {
      table.assign((size_t{1} << w) * n, 0);
      break;
    } catch (const std::bad_alloc&) {
      if (w == 0) throw;
      --w;
    }
  }
  mt.to_mont(table.data(), base);
  if (w > 0) {
    Words sq(n);
    mt.sqr(sq.data(), table.data());
    for (size_t i = 1; i < (size_t{1} << w); ++i)
      mt.mul(table.data() + i * n, table.data() + (i - 1) * n, sq.data());
  }
  return w;
}

// Writes the n-word value x (already reduced) into r.
void store(BigNum& r, const Word* x, size_t n) {
  A::grow(r, n);
  std::copy_n(x, n, A::w(r));
  A::finish(r, n);
}

// r = 1 mod m.
int set_one_mod(BigNum& r, const BigNum& m) { return r.set_small(m.compare_small(1) == 0 ? 0 : 1); }

// One chain of squarings over the longest exponent with the multiplications of every
// (table, schedule) pair. acc gets the result in Montgomery form; returns false when no
// exponent bit was set (the value is 1).
struct Chain {
  const Words* table;
  const SecureVector<uint8_t>* events;
};

bool run_chain(Word* acc, Montgomery& mt, const Chain* chains, size_t count) {
  size_t bits = 0;
  for (size_t c = 0; c < count; ++c) bits = std::max(bits, chains[c].events->size());
  const size_t n = mt.n;
  bool started = false;
  for (size_t i = bits; i-- > 0;) {
    if (started) mt.sqr(acc, acc);
    for (size_t c = 0; c < count; ++c) {
      const auto& ev = *chains[c].events;
      if (i >= ev.size() || ev[i] == 0) continue;
      const Word* entry = chains[c].table->data() + (ev[i] >> 1) * n;
      if (started) {
        mt.mul(acc, acc, entry);
      } else {
        std::copy_n(entry, n, acc);
        started = true;
      }
    }
  }
  return started;
}

// r = base^e mod m for a non-zero e; mt has 2n spare words. Throws bad_alloc.
void public_exp(BigNum& r, const BigNum& base, const BigNum& e, Montgomery& mt) {
  const size_t n = mt.n;
  Word* acc = mt.take(n);
  if (A::n(e) == 1) {
    // A one-word exponent (an RSA e such as 65537): square and multiply from the base, with
    // no table; 65537 takes 16 squarings and one multiplication.
    const Word ew = A::w(e)[0];
    Word* x = mt.take(n);
    mt.to_mont(x, base);
    std::copy_n(x, n, acc);
    for (unsigned i = bnw::word_bits(ew) - 1; i-- > 0;) {
      mt.sqr(acc, acc);
      if ((ew >> i) & 1) mt.mul(acc, acc, x);
    }
  } else {
    Words table;
    const unsigned w = build_table(table, mt, base, bn_window_width(e.bit_length()));
    SecureVector<uint8_t> events;
    window_events(events, e, w);
    Chain chain{&table, &events};
    run_chain(acc, mt, &chain, 1);
  }
  mt.from_mont(acc, acc);
  store(r, acc, n);
}

}  // namespace

int bn_mod_exp(BigNum& r, const BigNum& base, const BigNum& e, const BigNum& m) {
  if (!m.is_odd()) return kBigNumNoMem;
  if (e.is_zero()) return set_one_mod(r, m);
  if (base.compare_small(2) == 0) return bn_two_exp(r, e, m);
  if (e.compare_small(1) == 0) return bn_remainder(r, base, m);
  return guarded([&] {
    Montgomery mt(m, 2 * A::n(m));
    public_exp(r, base, e, mt);
    return 0;
  });
}

unsigned bn_fixed_window_width(size_t bits) noexcept {
  // Squarings are the same for every width; a wider window saves multiplications (one per
  // window) but costs a table of 2^w entries, each read in full at every window.
  if (bits > 512) return 5;
  if (bits > 128) return 4;
  return 3;
}

uint64_t bn_montgomery_products() noexcept { return g_montgomery_products; }

namespace {

// True when e < 2^bits, looking at every word of e under masks.
bool fits_bits(const BigNum& e, size_t bits) noexcept {
  const size_t en = A::n(e);
  if (en > words_for_bits(bits)) return false;
  const Word* w = A::w(e);
  Word excess = 0;
  for (size_t i = 0; i < en; ++i) {
    const size_t low = i * bnw::kWordBits;
    const Word keep = low + bnw::kWordBits <= bits ? ~Word{0} : (Word{1} << (bits - low)) - 1;
    excess |= w[i] & ~keep;
  }
  return excess == 0;
}

}  // namespace

int bn_mod_exp_secret(BigNum& r, const BigNum& base, const BigNum& e, const BigNum& m) {
  // Every bit position up to the exponent's word length is worked through, so only that
  // length shows, not the exponent's bits.
  return bn_mod_exp_secret_bits(r, base, e, m, std::max<size_t>(A::n(e), 1) * bnw::kWordBits);
}

namespace {

// The spare words secret_exp needs.
size_t secret_exp_words(size_t n, size_t bits) noexcept {
  return words_for_bits(bits) + ((size_t{1} << bn_fixed_window_width(bits)) + 2) * n;
}

// r = base^e mod m worked through `bits` bits of e (e below 2^bits, m above 1); mt has
// secret_exp_words spare words. Throws bad_alloc.
void secret_exp(BigNum& r, const BigNum& base, const BigNum& e, Montgomery& mt, size_t bits) {
  const size_t n = mt.n;
  // The words of e in a zero-filled copy as wide as the bound.
  const size_t en = words_for_bits(bits);
  Word* ew = mt.take(en);
  std::fill_n(ew, en, Word{0});
  std::copy_n(A::w(e), A::n(e), ew);
  const unsigned w = bn_fixed_window_width(bits);
  const size_t count = size_t{1} << w;
  // table[i] = base^i in Montgomery form, table[0] = R mod m.
  Word* table = mt.take(count * n);
  mt.one(table);
  mt.to_mont(table + n, base);
  // Even entries as squares, which are cheaper than products at the larger sizes.
  for (size_t i = 2; i < count; ++i) {
    if (i % 2 == 0)
      mt.sqr(table + i * n, table + (i / 2) * n);
    else
      mt.mul(table + i * n, table + (i - 1) * n, table + n);
  }
  auto window = [&](size_t pos) -> size_t {
    // Bits pos .. pos + w - 1 of e; the positions, not the bits, choose the words read.
    const size_t i = pos / bnw::kWordBits;
    const unsigned s = static_cast<unsigned>(pos % bnw::kWordBits);
    Word v = i < en ? ew[i] >> s : 0;
    if (s + w > bnw::kWordBits && i + 1 < en) v |= ew[i + 1] << (bnw::kWordBits - s);
    return static_cast<size_t>(v & (count - 1));
  };
  const size_t windows = (bits + w - 1) / w;
  Word* acc = mt.take(n);
  Word* entry = mt.take(n);
  bnw::ct_select(acc, table, count, n, window((windows - 1) * w));
  for (size_t k = windows - 1; k-- > 0;) {
    mt.sqr_repeat(acc, acc, w);
    bnw::ct_select(entry, table, count, n, window(k * w));
    mt.mul(acc, acc, entry);
  }
  mt.from_mont(acc, acc);
  store(r, acc, n);
}

}  // namespace

int bn_mod_exp_secret_bits(BigNum& r, const BigNum& base, const BigNum& e, const BigNum& m, size_t bits) {
  if (!m.is_odd() || bits == 0 || !fits_bits(e, bits)) return kBigNumNoMem;
  if (m.compare_small(1) == 0) return r.set_small(0);
  return guarded([&] {
    Montgomery mt(m, secret_exp_words(A::n(m), bits));
    secret_exp(r, base, e, mt, bits);
    return 0;
  });
}

// ---- Montgomery contexts ----------------------------------------------------------------

// One operation over a context: its Montgomery arithmetic with `extra` spare words in the
// context's scratch, which is wiped when the operation ends.
class BnMontAccess {
 public:
  class Op {
   public:
    Op(BnMont& c, size_t extra)
        : c_(c),
          used_(2 * A::n(c.mod_) + extra),
          mt(A::w(c.mod_), A::n(c.mod_), c.minv_, c.powers_.data(), scratch(c, used_), extra) {}
    ~Op() { secure_wipe(c_.scratch_.data(), used_ * sizeof(Word)); }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

   private:
    // The context's scratch, grown to `words` (the old block is wiped as it is released).
    static Word* scratch(BnMont& c, size_t words) {
      if (c.scratch_.size() < words) Words(words).swap(c.scratch_);
      return c.scratch_.data();
    }
    BnMont& c_;
    size_t used_;

   public:
    Montgomery mt;
  };
  static const BigNum& mod(const BnMont& c) noexcept { return c.mod_; }
  static const Words& limb_rr(const BnMont& c) noexcept { return c.limb_rr_; }
  static Word minv(const BnMont& c) noexcept { return c.minv_; }
};

int BnMont::init(const BigNum& m) {
  if (!m.is_odd()) return kBigNumNoMem;
  return guarded([&] {
    BnMont fresh;
    int rc = fresh.mod_.copy(m);
    if (rc != 0) return rc;
    const size_t n = A::n(fresh.mod_);
    const Word* mw = A::w(fresh.mod_);
    fresh.minv_ = bnw::mont_constant(mw[0]);
    fresh.powers_.assign(3 * n, 0);
    // R^2 mod m by one long division of 2^(128 n); R^3 as its Montgomery square, R as its
    // reduction.
    Words power(2 * n + 1, 0);
    power[2 * n] = 1;
    reduce_words(fresh.powers_.data(), power.data(), 2 * n + 1, mw, n);
    Words t(2 * n);
    Word* powers = fresh.powers_.data();
    bnw::mont_sqr(powers + n, powers, mw, n, fresh.minv_, t.data());
    std::copy_n(powers, n, t.data());
    std::fill_n(t.data() + n, n, Word{0});
    bnw::mont_redc(powers + 2 * n, t.data(), mw, n, fresh.minv_);
    if (const size_t limbs = ifma::limbs_for_words(n); limbs != 0 && ifma::available()) {
      // 2^(104 L) for the limb kernel's Montgomery form, by one more long division.
      const size_t bit = 104 * limbs;
      Words big(bit / bnw::kWordBits + 1, 0);
      big[bit / bnw::kWordBits] = Word{1} << (bit % bnw::kWordBits);
      fresh.limb_rr_.assign(n, 0);
      reduce_words(fresh.limb_rr_.data(), big.data(), big.size(), mw, n);
    }
    mod_.swap(fresh.mod_);
    powers_.swap(fresh.powers_);
    limb_rr_.swap(fresh.limb_rr_);
    scratch_.swap(fresh.scratch_);
    std::swap(minv_, fresh.minv_);
    return 0;
  });
}

void BnMont::clear() noexcept {
  mod_.free();
  Words().swap(powers_);
  Words().swap(scratch_);
  Words().swap(limb_rr_);
  minv_ = 0;
}

int bn_mont_product(BigNum& r, const BigNum& a, const BigNum& b, BnMont& m) {
  const BigNum& mod = BnMontAccess::mod(m);
  if (!m.ready() || a.compare(mod) >= 0 || b.compare(mod) >= 0) return kBigNumNoMem;
  return guarded([&] {
    const size_t n = A::n(mod);
    BnMontAccess::Op op(m, 2 * n);
    Word* x = op.mt.take(n);
    Word* y = op.mt.take(n);
    std::copy_n(A::w(a), A::n(a), x);
    std::fill(x + A::n(a), x + n, Word{0});
    std::copy_n(A::w(b), A::n(b), y);
    std::fill(y + A::n(b), y + n, Word{0});
    op.mt.mul(x, x, y);
    store(r, x, n);
    return 0;
  });
}

int bn_mont_to(BigNum& r, const BigNum& a, BnMont& m) {
  if (!m.ready()) return kBigNumNoMem;
  return guarded([&] {
    const size_t n = A::n(BnMontAccess::mod(m));
    BnMontAccess::Op op(m, n);
    Word* x = op.mt.take(n);
    op.mt.to_mont(x, a);
    store(r, x, n);
    return 0;
  });
}

int bn_mont_reduce(BigNum& r, const BigNum& a, BnMont& m) {
  const BigNum& mod = BnMontAccess::mod(m);
  if (!m.ready()) return kBigNumNoMem;
  const size_t n = A::n(mod);
  const size_t an = A::n(a);
  if (an > 2 * n || (an > n && !below(A::w(a) + n, an - n, A::w(mod), n))) return bn_remainder(r, a, mod);
  if (a.compare(mod) < 0) return r.copy(a);
  return guarded([&] {
    BnMontAccess::Op op(m, n);
    Montgomery& mt = op.mt;
    // a / R by a reduction, then the product by R^2.
    Word* x = mt.take(n);
    std::copy_n(A::w(a), an, mt.t);
    std::fill(mt.t + an, mt.t + 2 * n, Word{0});
    bnw::mont_redc(x, mt.t, mt.m, n, mt.minv);
    mt.mul(x, x, mt.rr);
    store(r, x, n);
    return 0;
  });
}

int bn_mont_exp(BigNum& r, const BigNum& base, const BigNum& e, BnMont& m) {
  if (!m.ready()) return kBigNumNoMem;
  if (e.is_zero()) return set_one_mod(r, BnMontAccess::mod(m));
  return guarded([&] {
    BnMontAccess::Op op(m, 2 * A::n(BnMontAccess::mod(m)));
    public_exp(r, base, e, op.mt);
    return 0;
  });
}

int bn_mont_exp_secret_bits(BigNum& r, const BigNum& base, const BigNum& e, BnMont& m, size_t bits) {
  if (!m.ready() || bits == 0 || !fits_bits(e, bits)) return kBigNumNoMem;
  const BigNum& mod = BnMontAccess::mod(m);
  if (mod.compare_small(1) == 0) return r.set_small(0);
  return guarded([&] {
    BnMontAccess::Op op(m, secret_exp_words(A::n(mod), bits));
    secret_exp(r, base, e, op.mt, bits);
    return 0;
  });
}

namespace {

bool g_use_limb_kernel = true;

// The pair of exponentiations on the limb kernel. Everything below is in wiping storage.
void secret_exp_pair_limbs(BigNum& r0, const BigNum& e0, BnMont& c0, BigNum& r1, const BigNum& e1, BnMont& c1,
                           size_t bits, const BigNum& b0, const BigNum& b1) {
  const BigNum& m0 = BnMontAccess::mod(c0);
  const BigNum& m1 = BnMontAccess::mod(c1);
  const size_t n = A::n(m0);
  const size_t limbs = ifma::limbs_for_words(n);
  const size_t P = ifma::padded(limbs);
  const unsigned w = bn_fixed_window_width(bits);
  const size_t count = size_t{1} << w;
  const size_t en = words_for_bits(bits);
  // Layout per modulus: m, R^2, base, one, acc, entry, the exponent's words, the table.
  const size_t per = 6 * P + en + count * P;
  Words space(2 * per, 0);
  struct Half {
    Word* m;
    Word* rr;
    Word* base;
    Word* one;
    Word* acc;
    Word* entry;
    Word* ew;
    Word* table;
    Word k;
  } h[2];
  const BigNum* mods[2] = {&m0, &m1};
  const BigNum* bases[2] = {&b0, &b1};
  const BigNum* exps[2] = {&e0, &e1};
  BnMont* ctx[2] = {&c0, &c1};
  for (int i = 0; i < 2; ++i) {
    Word* p = space.data() + i * per;
    h[i] = Half{p, p + P, p + 2 * P, p + 3 * P, p + 4 * P, p + 5 * P, p + 6 * P, p + 6 * P + en, 0};
    ifma::to_limbs(h[i].m, limbs, A::w(*mods[i]), n);
    ifma::to_limbs(h[i].rr, limbs, BnMontAccess::limb_rr(*ctx[i]).data(), n);
    ifma::to_limbs(h[i].base, limbs, A::w(*bases[i]), A::n(*bases[i]));
    h[i].one[0] = 1;
    std::copy_n(A::w(*exps[i]), A::n(*exps[i]), h[i].ew);
    h[i].k = BnMontAccess::minv(*ctx[i]) & ifma::kLimbMask;
  }
  auto amm = [&](Word* x0, const Word* a0, const Word* y0, Word* x1, const Word* a1, const Word* y1) {
    ifma::amm_x2(limbs, x0, a0, y0, h[0].m, h[0].k, x1, a1, y1, h[1].m, h[1].k);
  };
  // table[0] = R, table[1] = base R, table[i] = base^i R (almost reduced).
  amm(h[0].table, h[0].rr, h[0].one, h[1].table, h[1].rr, h[1].one);
  amm(h[0].table + P, h[0].base, h[0].rr, h[1].table + P, h[1].base, h[1].rr);
  for (size_t i = 2; i < count; ++i) {
    const size_t x = i % 2 == 0 ? i / 2 : i - 1;
    const size_t y = i % 2 == 0 ? i / 2 : 1;
    amm(h[0].table + i * P, h[0].table + x * P, h[0].table + y * P, h[1].table + i * P, h[1].table + x * P,
        h[1].table + y * P);
  }
  auto window = [&](const Word* ew, size_t pos) -> size_t {
    const size_t i = pos / bnw::kWordBits;
    const unsigned s = static_cast<unsigned>(pos % bnw::kWordBits);
    Word v = i < en ? ew[i] >> s : 0;
    if (s + w > bnw::kWordBits && i + 1 < en) v |= ew[i + 1] << (bnw::kWordBits - s);
    return static_cast<size_t>(v & (count - 1));
  };
  const size_t windows = (bits + w - 1) / w;
  for (int i = 0; i < 2; ++i) bnw::ct_select(h[i].acc, h[i].table, count, P, window(h[i].ew, (windows - 1) * w));
  for (size_t k = windows - 1; k-- > 0;) {
    for (unsigned s = 0; s < w; ++s) amm(h[0].acc, h[0].acc, h[0].acc, h[1].acc, h[1].acc, h[1].acc);
    for (int i = 0; i < 2; ++i) bnw::ct_select(h[i].entry, h[i].table, count, P, window(h[i].ew, k * w));
    amm(h[0].acc, h[0].acc, h[0].entry, h[1].acc, h[1].acc, h[1].entry);
  }
  // Out of Montgomery form: at most m; m itself (a multiple of m) becomes 0.
  amm(h[0].acc, h[0].acc, h[0].one, h[1].acc, h[1].acc, h[1].one);
  BigNum* outs[2] = {&r0, &r1};
  for (int i = 0; i < 2; ++i) {
    Word* x = h[i].acc;
    Word* d = h[i].entry;
    Word borrow = 0;
    for (size_t j = 0; j < P; ++j) {
      const Word v = x[j] - h[i].m[j] - borrow;
      borrow = v >> 63;
      d[j] = v & ifma::kLimbMask;
    }
    // No borrow: x was at least m, and x - m is the value.
    const Word keep = Word{0} - borrow;
    for (size_t j = 0; j < P; ++j) x[j] = (x[j] & keep) | (d[j] & ~keep);
    ifma::from_limbs(d, n, x, limbs);
    store(*outs[i], d, n);
  }
}

}  // namespace

void bn_use_limb_kernel(bool use) noexcept { g_use_limb_kernel = use; }

int bn_mont_exp_secret_pair(BigNum& r0, const BigNum& e0, BnMont& m0, size_t bits0, BigNum& r1, const BigNum& e1,
                            BnMont& m1, size_t bits1, const BigNum& base) {
  const bool limbs = g_use_limb_kernel && m0.ready() && m1.ready() && !BnMontAccess::limb_rr(m0).empty() &&
                     !BnMontAccess::limb_rr(m1).empty() && A::n(BnMontAccess::mod(m0)) == A::n(BnMontAccess::mod(m1)) &&
                     bits0 > 0 && bits1 > 0 && fits_bits(e0, bits0) && fits_bits(e1, bits1) &&
                     BnMontAccess::mod(m0).compare_small(1) != 0 && BnMontAccess::mod(m1).compare_small(1) != 0;
  if (!limbs) {
    if (bn_mont_exp_secret_bits(r0, base, e0, m0, bits0) != 0) return kBigNumNoMem;
    return bn_mont_exp_secret_bits(r1, base, e1, m1, bits1);
  }
  // The base reduced below each modulus by Montgomery reduction, as the single
  // exponentiation does.
  BigNum b0, b1;
  if (bn_mont_reduce(b0, base, m0) != 0 || bn_mont_reduce(b1, base, m1) != 0) return kBigNumNoMem;
  return guarded([&] {
    secret_exp_pair_limbs(r0, e0, m0, r1, e1, m1, std::max(bits0, bits1), b0, b1);
    return 0;
  });
}

int bn_two_exp(BigNum& r, const BigNum& e, const BigNum& m) {
  if (!m.is_odd()) return kBigNumNoMem;
  if (m.compare_small(1) == 0) return r.set_small(0);
  return guarded([&] {
    Montgomery mt(m);
    const size_t n = mt.n;
    const size_t mbits = m.bit_length();
    const size_t ebits = e.bit_length();
    // Consume the leading exponent bits while 2^f stays below m (f < bit length of m).
    size_t f = 0;
    size_t i = ebits;
    while (i > 0) {
      size_t next = (f << 1) | (e.test_bit(i - 1) ? 1 : 0);
      if (next >= mbits) break;
      f = next;
      --i;
    }
    BigNum start;
    int rc = start.set_bit(f);
    if (rc != 0) return rc;
    Words acc(n);
    mt.to_mont(acc.data(), start);
    Word* x = acc.data();
    for (; i > 0; --i) {
      mt.sqr(x, x);
      if (e.test_bit(i - 1)) {
        // Double: shift left by one and subtract m on overflow or when not below m.
        Word out = bnw::lshift(x, x, n, 1);
        if (out != 0 || bnw::cmp_n(x, mt.m, n) >= 0) bnw::sub_n(x, x, mt.m, n);
      }
    }
    mt.from_mont(x, x);
    store(r, x, n);
    return 0;
  });
}

int bn_double_mod_exp(BigNum& r, const BigNum& a, const BigNum& x, const BigNum& b,
                      const BigNum& y, const BigNum& m) {
  if (!m.is_odd()) return kBigNumNoMem;
  const BigNum* pa = &a;
  const BigNum* px = &x;
  const BigNum* pb = &b;
  const BigNum* py = &y;
  if (px->bit_length() < py->bit_length()) {
    std::swap(pa, pb);
    std::swap(px, py);
  }
  if (py->is_zero()) return bn_mod_exp(r, *pa, *px, m);
  return guarded([&] {
    if (px->compare_small(1) == 0 && py->compare_small(1) == 0) {
      BigNum prod;
      int rc = bn_multiply(prod, *pa, *pb);
      if (rc != 0) return rc;
      return bn_remainder(r, prod, m);
    }
    Montgomery mt(m);
    const size_t n = mt.n;
    Words ta;
    Words tb;
    const unsigned wa = build_table(ta, mt, *pa, bn_window_width(px->bit_length()));
    const unsigned wb = build_table(tb, mt, *pb, bn_window_width(py->bit_length()));
    SecureVector<uint8_t> ea;
    SecureVector<uint8_t> eb;
    window_events(ea, *px, wa);
    window_events(eb, *py, wb);
    Words acc(n);
    const Chain chains[2] = {{&ta, &ea}, {&tb, &eb}};
    run_chain(acc.data(), mt, chains, 2);
    mt.from_mont(acc.data(), acc.data());
    store(r, acc.data(), n);
    return 0;
  });
}

// ---- fixed bases -----------------------------------------------------------------------

int BnFixedBase::init(const BigNum& g, const BigNum& m, size_t bits) {
  if (!m.is_odd() || bits == 0) return kBigNumNoMem;
  return guarded([&] {
    BnFixedBase fresh;
    int rc = fresh.base_.copy(g);
    if (rc == 0) rc = fresh.mod_.copy(m);
    if (rc != 0) return rc;
    Montgomery mt(fresh.mod_);
    const size_t n = mt.n;
    const size_t count = size_t{1} << kTeeth;
    fresh.spacing_ = (bits + kTeeth - 1) / kTeeth;
    fresh.table_.assign(count * n, 0);
    Word* table = fresh.table_.data();
    {
      BigNum one;
      rc = one.set_small(1);
      if (rc != 0) return rc;
      mt.to_mont(table, one);  // the empty product
    }
    // table[2^t] = g^(2^(t d)); every other entry is a product of those of its bits.
    Words power(n);
    mt.to_mont(power.data(), g);
    for (unsigned t = 0; t < kTeeth; ++t) {
      if (t != 0) mt.sqr_repeat(power.data(), power.data(), fresh.spacing_);
      const size_t top = size_t{1} << t;
      std::copy_n(power.data(), n, table + top * n);
      for (size_t j = 1; j < top; ++j) mt.mul(table + (top + j) * n, table + j * n, power.data());
    }
    fresh.bits_ = bits;
    base_.swap(fresh.base_);
    mod_.swap(fresh.mod_);
    table_.swap(fresh.table_);
    std::swap(bits_, fresh.bits_);
    std::swap(spacing_, fresh.spacing_);
    return 0;
  });
}

void BnFixedBase::clear() noexcept {
  base_.free();
  mod_.free();
  SecureVector<BigNum::Word>().swap(table_);
  bits_ = 0;
  spacing_ = 0;
}

int fixed_base_chain(BigNum& r, const BnFixedBase* const* bases, const BigNum* const* es, size_t count) {
  const BnFixedBase& first = *bases[0];
  for (size_t c = 0; c < count; ++c) {
    const BnFixedBase& b = *bases[c];
    if (!b.ready() || b.bits_ != first.bits_ || b.mod_.compare(first.mod_) != 0) return kBigNumNoMem;
  }
  const size_t width = words_for_bits(first.spacing_ * BnFixedBase::kTeeth);
  for (size_t c = 0; c < count; ++c)
    if (A::n(*es[c]) > width) return kBigNumNoMem;
  return guarded([&] {
    Montgomery mt(first.mod_);
    const size_t n = mt.n;
    const size_t d = first.spacing_;
    const size_t entries = size_t{1} << BnFixedBase::kTeeth;
    // Each exponent in a zero-filled copy of the table's width, so that the words read
    // depend only on the bit positions.
    Words ew(count * width, 0);
    Word excess = 0;  // any bit at or above the table's bits
    for (size_t c = 0; c < count; ++c) {
      Word* w = ew.data() + c * width;
      std::copy_n(A::w(*es[c]), A::n(*es[c]), w);
      for (size_t i = 0; i < width; ++i) {
        const size_t low = i * bnw::kWordBits;
        const Word keep = low + bnw::kWordBits <= first.bits_ ? ~Word{0}
                          : low >= first.bits_                ? 0
                                                              : (Word{1} << (first.bits_ - low)) - 1;
        excess |= w[i] & ~keep;
      }
    }
    if (excess != 0) return kBigNumNoMem;
    auto column = [&](size_t c, size_t i) {
      const Word* w = ew.data() + c * width;
      size_t index = 0;
      for (unsigned t = 0; t < BnFixedBase::kTeeth; ++t) {
        const size_t pos = t * d + i;
        index |= static_cast<size_t>((w[pos / bnw::kWordBits] >> (pos % bnw::kWordBits)) & 1) << t;
      }
      return index;
    };
    Words acc(n);
    Words entry(n);
    std::copy_n(first.table_.data(), n, acc.data());  // R mod m: one
    for (size_t i = d; i-- > 0;) {
      if (i + 1 != d) mt.sqr(acc.data(), acc.data());
      for (size_t c = 0; c < count; ++c) {
        bnw::ct_select(entry.data(), bases[c]->table_.data(), entries, n, column(c, i));
        mt.mul(acc.data(), acc.data(), entry.data());
      }
    }
    mt.from_mont(acc.data(), acc.data());
    store(r, acc.data(), n);
    return 0;
  });
}

int bn_fixed_base_exp(BigNum& r, const BnFixedBase& g, const BigNum& e) {
  const BnFixedBase* bases[1] = {&g};
  const BigNum* es[1] = {&e};
  return fixed_base_chain(r, bases, es, 1);
}

int bn_fixed_base_exp2(BigNum& r, const BnFixedBase& g1, const BigNum& e1, const BnFixedBase& g2,
                       const BigNum& e2) {
  const BnFixedBase* bases[2] = {&g1, &g2};
  const BigNum* es[2] = {&e1, &e2};
  return fixed_base_chain(r, bases, es, 2);
}

// ---- gcd and inverse -------------------------------------------------------------------

int bn_gcd(BigNum& r, const BigNum& a, const BigNum& b) {
  return guarded([&] {
    BigNum x;
    BigNum y;
    int rc = x.copy(a);
    if (rc == 0) rc = y.copy(b);
    if (rc != 0) return rc;
    // Euclid with full divisions, the remainder landing alternately in x and y.
    while (!y.is_zero()) {
      rc = bn_remainder(x, x, y);
      if (rc != 0) return rc;
      x.swap(y);
    }
    r.swap(x);
    return 0;
  });
}

int bn_inverse(BigNum& r, const BigNum& a, const BigNum& m) {
  if (m.is_zero()) return 1;
  return guarded([&] {
    BigNum reduced;
    int rc = 0;
    if (a.compare(m) >= 0)
      rc = bn_remainder(reduced, a, m);
    else
      rc = reduced.copy(a);
    if (rc != 0) return rc;
    if (reduced.is_zero()) return 1;
    if (reduced.compare_small(1) == 0) {
      r.swap(reduced);
      return 0;
    }
    // Extended Euclid with non-negative cofactors: u1 * a = +-u3 (mod m), the sign
    // alternating with every step; `negative` says which one holds now. On word arrays in
    // one block: the remainders and cofactors stay below m, and u1 + q v1 takes at most one
    // word more than m before it is normalized.
    const size_t mn = A::n(m);
    const size_t w = mn + 2;
    Words block(9 * w, 0);
    Word* u3 = block.data();
    Word* v3 = u3 + w;
    Word* u1 = v3 + w;
    Word* v1 = u1 + w;
    Word* q = v1 + w;
    Word* spare3 = q + w;  // the next remainder, then the next cofactor
    Word* spare1 = spare3 + w;
    Word* su = spare1 + w;  // the shifted dividend and divisor
    Word* sd = su + w;
    size_t u3l = A::n(reduced);
    size_t v3l = mn;
    size_t u1l = 1;
    size_t v1l = 0;
    std::copy_n(A::w(reduced), u3l, u3);
    std::copy_n(A::w(m), mn, v3);
    u1[0] = 1;
    bool negative = false;
    while (v3l != 0) {
      size_t ql = 0;
      size_t tl = 0;
      divide_into(q, &ql, spare3, &tl, u3, u3l, v3, v3l, su, sd);  // spare3 = u3 mod v3
      Word* old = u3;
      u3 = v3;
      u3l = v3l;
      v3 = spare3;
      v3l = tl;
      spare3 = old;  // u3 <- v3, v3 <- u3 mod v3
      // spare1 = u1 + q * v1
      Word* t = spare1;
      if (ql == 0 || v1l == 0) {
        tl = 0;
      } else {
        bnw::mul(t, q, ql, v1, v1l);
        tl = ql + v1l;
      }
      if (tl < u1l) {
        std::fill(t + tl, t + u1l, Word{0});
        tl = u1l;
      }
      t[tl] = bnw::add(t, t, tl, u1, u1l);
      tl = bnw::normalize(t, tl + 1);
      old = u1;
      u1 = v1;
      u1l = v1l;
      v1 = t;
      v1l = tl;
      spare1 = old;
      negative = !negative;
    }
    if (u3l != 1 || u3[0] != 1) return 1;
    if (negative) {
      bnw::sub(spare1, A::w(m), mn, u1, u1l);
      store(r, spare1, mn);
    } else {
      store(r, u1, u1l);
    }
    return 0;
  });
}

}  // namespace owl
