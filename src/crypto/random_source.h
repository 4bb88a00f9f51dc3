// Every random byte the system uses comes from a RandomSource: the true pool, the dummy
// pool, or an X9.17 generator over one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace owl {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  /// Display name of the kind ("Global true random-number pool", ...).
  virtual const char* name() const = 0;
  /// Mixes bytes into the state.
  virtual void add(std::span<const uint8_t> bytes) = 0;
  /// Writes out.size() random bytes and debits entropy_bits from the entropy estimate.
  /// Drawing with accounting passes 8 * out.size(); without, 0.
  virtual void get(std::span<uint8_t> out, unsigned entropy_bits) = 0;
  /// Mixes the state further.
  virtual void stir() = 0;
  /// Clears the state.
  virtual void wipe() = 0;

  /// Draws with accounting (8 bits debited per byte).
  void get_accounted(std::span<uint8_t> out) { get(out, static_cast<unsigned>(out.size() * 8)); }
};

}  // namespace owl
