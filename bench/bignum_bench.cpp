// Modular exponentiation with a full-size exponent and an odd modulus: BigNum against
// GMP's mpz_powm (public exponents) and mpz_powm_sec (secret exponents) on the same
// operands.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/bignum.h"

namespace {

struct Operands {
  std::vector<uint8_t> base;
  std::vector<uint8_t> exp;
  std::vector<uint8_t> mod;
};

Operands make_operands(size_t bits) {
  std::mt19937_64 rng(bits);
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  Operands o;
  const size_t n = bits / 8;
  o.mod = random_bytes(n);
  o.mod[0] |= 0x80;
  o.mod[n - 1] |= 1;
  o.exp = random_bytes(n);
  o.exp[0] |= 0x80;
  o.base = random_bytes(n);
  o.base[0] &= 0x7f;  // below the modulus
  return o;
}

// Ours (the sliding window for public exponents, or the fixed window with constant-time
// table reads for secret ones) against GMP's mpz_powm or mpz_powm_sec on the same operands.
using OwlModExp = int (*)(owl::BigNum&, const owl::BigNum&, const owl::BigNum&, const owl::BigNum&);
using GmpModExp = void (*)(mpz_ptr, mpz_srcptr, mpz_srcptr, mpz_srcptr);

void modexp_owl(benchmark::State& state, size_t bits, OwlModExp modexp) {
  const Operands o = make_operands(bits);
  owl::BigNum base, e, m, r;
  if (base.import_be(o.base) != 0 || e.import_be(o.exp) != 0 || m.import_be(o.mod) != 0) {
    state.SkipWithError("import failed");
    return;
  }
  for (auto _ : state) {
    if (modexp(r, base, e, m) != 0) state.SkipWithError("mod-exp failed");
    benchmark::DoNotOptimize(r.words().data());
  }
}

void modexp_ref(benchmark::State& state, size_t bits, GmpModExp modexp) {
  const Operands o = make_operands(bits);
  mpz_t base, e, m, r;
  mpz_inits(base, e, m, r, nullptr);
  mpz_import(base, o.base.size(), 1, 1, 1, 0, o.base.data());
  mpz_import(e, o.exp.size(), 1, 1, 1, 0, o.exp.data());
  mpz_import(m, o.mod.size(), 1, 1, 1, 0, o.mod.data());
  for (auto _ : state) {
    modexp(r, base, e, m);
    benchmark::DoNotOptimize(r);
  }
  mpz_clears(base, e, m, r, nullptr);
}

const int kRegistered = [] {
  for (size_t bits : {1024, 2048, 4096}) {
    const std::string name = "modexp_" + std::to_string(bits);
    benchmark::RegisterBenchmark((name + "/owl").c_str(), modexp_owl, bits, OwlModExp(owl::bn_mod_exp))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "/ref").c_str(), modexp_ref, bits, GmpModExp(mpz_powm))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("modexp_2048_secret/owl", modexp_owl, 2048, OwlModExp(owl::bn_mod_exp_secret))
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("modexp_2048_secret/ref", modexp_ref, 2048, GmpModExp(mpz_powm_sec))
      ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
