#include "crypto/random_pool.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/md5.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

constexpr unsigned kPoolWords = kRandomPoolBytes / 4;

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// One MD5 compression with `chain` (four words) updated in place and 64 message bytes.
void mix(uint32_t* chain, const uint8_t* block) {
  md5_transform_bytes(std::span<uint32_t, 4>(chain, 4), std::span<const uint8_t, 64>(block, 64));
}

// The pool words as MD5 message blocks, least significant byte first.
void pool_block(const uint32_t* words, uint8_t* block) {
  for (unsigned i = 0; i < 16; ++i) store_le32(block + 4 * i, words[i]);
}

}  // namespace

void RandomPool::add(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    key_[key_pos_] ^= b;
    key_pos_ = (key_pos_ + 1) % 64;
    if (key_pos_ % 4 == 0) {
      store_le32(key_ + key_pos_, load_le32(key_ + key_pos_) ^ pool_[chunk_index_]);
    }
    input_counter_ += 40;
    while (input_counter_ >= 64) {
      input_counter_ -= 64;
      mix(pool_ + chunk_index_, key_);
      ++chunk_mixes_;
      const unsigned done = chunk_index_;
      chunk_index_ = (chunk_index_ + 4) % kPoolWords;
      for (unsigned i = 0; i < 4; ++i) pool_[chunk_index_ + i] ^= pool_[done + i];
    }
  }
  output_pos_ = 16;
}

void RandomPool::refill_output() {
  SecureArray<uint8_t, 64> block;
  mix(output_, key_);
  for (unsigned i = 0; i < kPoolWords; i += 16) {
    pool_block(pool_ + i, block.begin());
    mix(output_, block.begin());
  }
  output_pos_ = 0;
}

void RandomPool::get(std::span<uint8_t> out, unsigned entropy_bits) {
  estimate_ = entropy_bits > estimate_ ? 0 : estimate_ - entropy_bits;
  size_t done = 0;
  while (done < out.size()) {
    if (output_pos_ >= 16) refill_output();
    while (output_pos_ < 16 && done < out.size()) {
      out[done++] = uint8_t(output_[output_pos_ / 4] >> (8 * (output_pos_ % 4)));
      ++output_pos_;
    }
  }
}

void RandomPool::stir() {
  SecureArray<uint8_t, 16> bytes;
  for (int round = 0; round < 20; ++round) {
    for (unsigned i = 0; i < 4; ++i) store_le32(bytes.begin() + 4 * i, output_[i]);
    add(bytes.span());
    refill_output();
  }
}

void RandomPool::wipe() {
  secure_wipe(pool_, sizeof pool_);
  secure_wipe(key_, sizeof key_);
  secure_wipe(output_, sizeof output_);
  output_pos_ = 16;
  chunk_index_ = 0;
  key_pos_ = 0;
}

unsigned RandomPool::credit(uint64_t value) {
  if (value < 4) return 0;
  unsigned log2 = 63 - unsigned(__builtin_clzll(value));
  unsigned c = log2 - 2;
  estimate_ = std::min(estimate_ + c, kRandomPoolCapacityBits);
  return c;
}

void DummyPool::get(std::span<uint8_t> out, unsigned) { std::fill(out.begin(), out.end(), 0); }

RandomPool& global_random_pool() {
  static RandomPool pool;
  return pool;
}

DummyPool& global_dummy_pool() {
  static DummyPool pool;
  return pool;
}

unsigned random_pool_estimate() { return global_random_pool().estimate(); }

namespace {

// Timer and keystroke histories of the true pool.
// The key history holds the last keys typed, pass phrase characters among them: it is
// wiped when the process ends.
struct EventState {
  EventState() = default;
  EventState& operator=(const EventState&) = default;
  ~EventState() { secure_wipe(this, sizeof *this); }
  bool have_sample = false;
  uint64_t last_timer = 0;
  uint64_t timer_history[2] = {};  // latest difference and latest first-order difference
  uint32_t last_keys[4] = {};
  int skip = 3;
};

EventState& event_state() {
  static EventState state;
  return state;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

const uint64_t kStartNs = monotonic_ns();

// Wiped afterwards: the value may be a key code of a pass phrase.
void add_u32(RandomSource& source, uint32_t v) {
  SecureArray<uint8_t, 4> b;
  store_le32(b.begin(), v);
  source.add(b.span());
}

// Walks the history from its last word to its first: each step stores the value and goes
// on with its difference from the old word; the result is the smallest value seen.
uint64_t min_difference(uint64_t v, uint64_t* history, int k) {
  uint64_t smallest = v;
  for (int i = k - 1; i >= 0; --i) {
    uint64_t d = v > history[i] ? v - history[i] : history[i] - v;
    history[i] = v;
    v = d;
    smallest = std::min(smallest, d);
  }
  return smallest;
}

}  // namespace

uint64_t random_timer_sample(RandomSource& source) {
  EventState& st = event_state();
  const uint64_t now = monotonic_ns();
  uint8_t b[8];
  store_le32(b, uint32_t(now));
  store_le32(b + 4, uint32_t(now >> 32));
  source.add(b);
  add_u32(source, uint32_t((now - kStartNs) / 1000000u));
  add_u32(source, uint32_t(time(nullptr)));
  const uint64_t diff = st.have_sample ? now - st.last_timer : now;
  st.last_timer = now;
  st.have_sample = true;
  return diff;
}

unsigned random_keystroke_event(uint32_t key_code, bool creditable) {
  EventState& st = event_state();
  RandomPool& pool = global_random_pool();
  const uint64_t d = random_timer_sample(pool);
  const uint64_t m = min_difference(d, st.timer_history, 2);
  add_u32(pool, key_code);
  int matches = 0;
  for (uint32_t k : st.last_keys) matches += (k == key_code);
  std::memmove(st.last_keys + 1, st.last_keys, sizeof st.last_keys - sizeof st.last_keys[0]);
  st.last_keys[0] = key_code;
  if (st.skip > 0) {
    --st.skip;
    return 0;
  }
  if (!creditable || matches > 1) return 0;
  return pool.credit(m & 0xFFFFu);
}

void random_reset_event_state_for_tests() { event_state() = EventState{}; }

unsigned random_below(RandomSource& source, unsigned n) {
  if (n < 2) return 0;
  // Two bytes cover at most 65536 values; a larger n would divide by zero below.
  n = std::min(n, 65536u);
  if (n <= 256) {
    for (;;) {
      SecureArray<uint8_t, 1> b;
      source.get_accounted(b.span());
      unsigned r = b[0] / (256 / n);
      if (r < n) return r;
    }
  }
  for (;;) {
    SecureArray<uint8_t, 2> b;
    source.get_accounted(b.span());
    unsigned v = unsigned(b[0]) << 8 | b[1];
    unsigned r = v / (65536 / n);
    if (r < n) return r;
  }
}

int random_read_seed_file(int fd) {
  if (fd < 0) return OWLERR_NO_FILE;
  // read(2) straight into a wiped chunk: no stdio buffer keeps a copy of the seed.
  SecureArray<uint8_t, 128> chunk;
  size_t total = 0;
  while (total < kSeedFileMaxReadBytes) {
    const size_t want = std::min(chunk.size(), kSeedFileMaxReadBytes - total);
    const ssize_t n = ::read(fd, chunk.begin(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    global_random_pool().add(std::span<const uint8_t>(chunk.begin(), static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
  }
  return total >= kSeedFileMinBytes ? 0 : OWLERR_RANDSEED_TOOSMALL;
}

size_t random_write_seed_file(int fd) {
  if (fd < 0) return 0;
  RandomPool& pool = global_random_pool();
  const size_t length = std::clamp<size_t>(kRandomPoolBytes, kSeedFileMinBytes, kSeedFileBytes);
  random_timer_sample(pool);
  pool.stir();
  SecureArray<uint8_t, 128> chunk;
  size_t written = 0;
  while (written < length) {
    const size_t n = std::min(chunk.size(), length - written);
    pool.get(std::span<uint8_t>(chunk.begin(), n), unsigned(n * 8));
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, chunk.begin() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return written + done;
      done += static_cast<size_t>(w);
    }
    written += n;
  }
  return written;
}

size_t random_add_kernel_bytes(RandomSource& source) {
  SecureArray<uint8_t, kKernelSeedBytes> bytes;
  size_t got = 0;
  while (got < bytes.size()) {
    // GRND_NONBLOCK: early in boot, before the kernel's pool is ready, this gives what
    // there is rather than waiting.
    const ssize_t n = ::getrandom(bytes.begin() + got, bytes.size() - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 0) source.add(std::span<const uint8_t>(bytes.begin(), got));
  return got;
}

}  // namespace owl
