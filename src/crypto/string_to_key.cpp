/*
 * Turns pass phrases into key bytes under a specifier kept in its encoded form. Objects come from
 * parsing packet bytes or from the factories, and both routes set spec_ and length_ together,
 * because derivation and encoding read them without further checks. Derivation takes the kind,
 * salt and count back out of spec_ and runs as many hash rounds as the requested key length needs.
 */
#include "crypto/string_to_key.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/random_source.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

// The low four bits are a mantissa on top of 16, the high four a shift. 0x00 gives 16 << 6 = 1024
// and 0xFF gives 31 << 21 = 0x3E00000, so the result fits in 32 bits.
uint32_t s2k_count_bytes(uint8_t c) noexcept {
  return static_cast<uint32_t>(16 + (c & 15)) << ((c >> 4) + 6);
}

uint8_t s2k_count_byte(uint32_t bytes) noexcept {
  if (bytes <= 1024) return 0;
  if (bytes >= 0x3E00000u) return 0xFF;
  uint32_t x = bytes >> 5;
  uint32_t e = 0;
  while (x >= 64) {
    x >>= 1;
    ++e;
  }
  // Rounding the mantissa up can carry into the exponent; past 0x1F00000 bytes that
  // would run beyond the byte, where the largest count is the nearest one.
  const uint32_t c = e * 16 + ((x + (x & 1)) >> 1);
  return c > 0xFF ? 0xFF : static_cast<uint8_t>(c);
}

int32_t StringToKey::parse_length(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return OWLERR_BAD_STRING2KEY;
  const uint8_t kind = bytes[0];
  // The kind is judged before the remaining length, so a lone byte with an unknown kind reports
  // the kind and not the truncation.
  if (kind != kS2kSimple && kind != kS2kSalted && kind != kS2kIterated) {
    return OWLERR_UNK_STRING2KEY;
  }
  if (bytes.size() < 2) return OWLERR_BAD_STRING2KEY;
  if (hash_by_number(bytes[1]) == nullptr) return OWLERR_BAD_HASHNUM;
  const int32_t need = kind == kS2kSimple ? 2 : kind == kS2kSalted ? 10 : 11;
  if (bytes.size() < static_cast<size_t>(need)) return OWLERR_BAD_STRING2KEY;
  return need;
}

Result<StringToKey> StringToKey::parse(const Env* env, std::span<const uint8_t> bytes) noexcept {
  const int32_t length = parse_length(bytes);
  if (length < 0) return Result<StringToKey>::failure(length);
  StringToKey s(env, *hash_by_number(bytes[1]));
  std::memcpy(s.spec_, bytes.data(), static_cast<size_t>(length));
  s.length_ = static_cast<uint8_t>(length);
  return s;
}

StringToKey StringToKey::simple(const Env* env, const HashDesc& hash) noexcept {
  StringToKey s(env, hash);
  s.spec_[0] = kS2kSimple;
  s.spec_[1] = hash.number;
  s.length_ = 2;
  return s;
}

StringToKey StringToKey::salted(const Env* env, const HashDesc& hash,
                                std::span<const uint8_t, 8> salt) noexcept {
  StringToKey s(env, hash);
  s.spec_[0] = kS2kSalted;
  s.spec_[1] = hash.number;
  std::memcpy(s.spec_ + 2, salt.data(), 8);
  s.length_ = 10;
  return s;
}

StringToKey StringToKey::iterated(const Env* env, const HashDesc& hash,
                                  std::span<const uint8_t, 8> salt, uint8_t count_byte) noexcept {
  StringToKey s(env, hash);
  s.spec_[0] = kS2kIterated;
  s.spec_[1] = hash.number;
  std::memcpy(s.spec_ + 2, salt.data(), 8);
  s.spec_[10] = count_byte;
  s.length_ = 11;
  return s;
}

StringToKey StringToKey::iterated_bytes(const Env* env, const HashDesc& hash,
                                        std::span<const uint8_t, 8> salt, uint32_t bytes) noexcept {
  return iterated(env, hash, salt, s2k_count_byte(bytes));
}

StringToKey StringToKey::default_for_keys(const Env* env, RandomSource& random) noexcept {
  SecureArray<uint8_t, 8> salt;
  random.get_accounted(salt.span());
  return iterated_bytes(env, kSha1Desc, salt.span(), 32768);
}

StringToKey StringToKey::default_simple(const Env* env) noexcept { return simple(env, kMd5Desc); }

StringToKey::~StringToKey() { secure_wipe(spec_, sizeof spec_); }

namespace {

// Feeds `total` bytes of the endless repetition of salt || pass phrase. The repetition is
// laid out once in a buffer of whole periods, so that the digest sees long updates.
void feed_iterated(HashContext& h, const SecureBytes& periods, uint64_t total) {
  // Needs a non-empty buffer, or total would never shrink; derive puts at least the 8 salt bytes
  // in it.
  while (total >= periods.size()) {
    h.update(periods.data(), periods.size());
    total -= periods.size();
  }
  h.update(periods.data(), static_cast<size_t>(total));  // starts with the salt
}

}  // namespace

int32_t StringToKey::derive(std::span<const uint8_t> pass, std::span<uint8_t> key) const noexcept {
  int32_t result = OWLERR_NOMEM;
  try {
    const HashDesc& d = *hash_;
    const std::span<const uint8_t> salt(spec_ + 2, 8);
    SecureBytes periods;
    uint64_t total = 0;
    if (kind() == kS2kIterated) {
      const size_t period = 8 + pass.size();
      // The floor of one period gets a long pass phrase hashed in full even when the count is
      // smaller.
      total = std::max<uint64_t>(s2k_count_bytes(spec_[10]), period);
      // A 12-byte pass phrase gives a period of 20 and 204 copies, 4080 bytes; count byte 0x60
      // (65536 bytes) then takes 16 full updates and a tail of 256. A period above 4096 still gets
      // one copy.
      const size_t copies = std::max<size_t>(1, 4096 / period);
      periods.reserve(copies * period);
      for (size_t i = 0; i < copies; ++i) {
        periods.insert(periods.end(), salt.begin(), salt.end());
        periods.insert(periods.end(), pass.begin(), pass.end());
      }
    }
    static constexpr uint8_t kZeros[64] = {};
    for (size_t done = 0, i = 0; done < key.size(); ++i) {
      HashContext h(d);
      // The zero prefix makes the rounds differ, so a key longer than one digest does not just
      // repeat it. A 32-byte key over a 20-byte digest takes all of round 0 and 12 bytes of round
      // 1, which starts with one zero byte.
      for (size_t z = i; z != 0;) {
        const size_t n = std::min(z, sizeof kZeros);
        h.update(kZeros, n);
        z -= n;
      }
      switch (kind()) {
        case kS2kSimple:
          h.update(pass);
          break;
        case kS2kSalted:
          h.update(salt);
          h.update(pass);
          break;
        default:
          feed_iterated(h, periods, total);
          break;
      }
      const auto digest = h.final();
      const size_t n = std::min<size_t>(digest.size(), key.size() - done);
      std::memcpy(key.data() + done, digest.data(), n);
      done += n;
    }
    result = 0;
  } catch (const std::bad_alloc&) {
    // Earlier rounds may already have filled part of the key, so a failure leaves none of it
    // behind.
    secure_wipe(key);
    result = OWLERR_NOMEM;
  }
  return result;
}

}  // namespace owl
