/*
 * Produces random bytes by running a block cipher over input drawn from another random source.
 * Creation seeds the context; requests are then served from the current output block, and whenever
 * it runs dry a step refills it from fresh input. The working blocks sit in the CFB context, so
 * adding, stirring and output all act on the same state.
 */
#include "crypto/x917.h"

#include <algorithm>
#include <new>

#include "crypto/random_pool.h"
#include "env/secure_mem.h"

namespace owl {

std::unique_ptr<X917Generator> X917Generator::create(const CipherDesc* cipher,
                                                     RandomSource& source) {
  std::unique_ptr<CfbContext> cfb = CfbContext::create(cipher);
  if (!cfb) return nullptr;
  std::unique_ptr<X917Generator> gen(new (std::nothrow) X917Generator(std::move(cfb), source));
  if (!gen) return nullptr;
  SecureArray<uint8_t, 32> seed;
  source.get(seed.span(), 0);
  gen->cfb_->wash(seed.span());
  return gen;
}

X917Generator::~X917Generator() { wipe(); }

void X917Generator::add(std::span<const uint8_t> bytes) { cfb_->wash(bytes); }

// V ^= T; R = E(V); V = E(R ^ T); every byte of R becomes available.
void X917Generator::step(const uint8_t* t) {
  const unsigned b = cfb_->desc().block_size;
  uint8_t* v = cfb_->reg_data();
  uint8_t* r = cfb_->previous_data();
  for (unsigned i = 0; i < b; ++i) v[i] ^= t[i];
  cfb_->cipher().encrypt_block(v, r);
  // V is rebuilt from R, so R must be complete first; the encryption that follows runs in place.
  for (unsigned i = 0; i < b; ++i) v[i] = r[i] ^ t[i];
  cfb_->cipher().encrypt_block(v, v);
  cfb_->set_remaining(b);
  ++steps_;
}

void X917Generator::get(std::span<uint8_t> out, unsigned entropy_bits) {
  source_.get(std::span<uint8_t>(), entropy_bits);
  const unsigned b = cfb_->desc().block_size;
  const uint8_t* r = cfb_->previous_data();
  size_t done = 0;
  for (;;) {
    unsigned left = cfb_->remaining();
    size_t take = std::min<size_t>(left, out.size() - done);
    // Unused bytes sit at the end of R: with an 8-byte block and 3 left, copying starts at r[5]. A
    // 20-byte request then takes 3, 8, 8 and 1 bytes over three steps and leaves 7.
    std::copy_n(r + (b - left), take, out.data() + done);
    done += take;
    cfb_->set_remaining(left - unsigned(take));
    // Tested before stepping, so a request that R can already fill, even an empty one, draws no
    // new block.
    if (done == out.size()) break;
    SecureArray<uint8_t, CfbContext::kMaxBlock> t;
    source_.get(std::span<uint8_t>(t.begin(), b), 0);
    step(t.begin());
  }
}

void X917Generator::stir() {
  cfb_->wash(std::span<const uint8_t>());
  source_.stir();
}

void X917Generator::wipe() {
  if (cfb_) cfb_->wipe();
}

std::unique_ptr<X917Generator> create_main_generator() {
  return X917Generator::create(&kCast5Desc, global_random_pool());
}

std::unique_ptr<X917Generator> create_detached_generator() {
  return X917Generator::create(&kCast5Desc, global_dummy_pool());
}

namespace {
RandomSource* g_main_source = nullptr;
}

RandomSource* main_random_source() { return g_main_source; }
void set_main_random_source(RandomSource* source) { g_main_source = source; }

}  // namespace owl
