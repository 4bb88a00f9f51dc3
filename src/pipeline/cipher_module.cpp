#include "pipeline/cipher_module.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "crypto/hash.h"

#include "env/env.h"
#include "env/secure_mem.h"
#include "pipeline/add_header.h"
#include "pipeline/holding_filter.h"
#include "pipeline/mdc_module.h"

namespace owl {

namespace {

constexpr size_t kChunk = 16384;
constexpr uint8_t kTagEncryptedData = 9;

// The record is copied when the module is built, so a later change in the Env does not reach a
// module already running. A block of another size counts as no callback.
CipherProgress progress_of(const Env* env) {
  CipherProgress p{nullptr, nullptr};
  size_t length = 0;
  const uint8_t* block = env_get_block(env, ENV_BLOCK_3007, &length);
  if (block != nullptr && length == sizeof p) std::memcpy(&p, block, sizeof p);
  return p;
}

class CipherModule final : public HoldingFilter {
 public:
  CipherModule(std::unique_ptr<CfbContext> cfb, const Env* env, bool encrypt)
      : HoldingFilter(kMagicCipher,
                      encrypt ? "Cipher Encryption Module" : "Cipher Decryption Module"),
        cfb_(std::move(cfb)),
        progress_(progress_of(env)),
        encrypt_(encrypt) {}
  /// Encryption that also writes the detection code, its digest started over `prefix`.
  CipherModule(std::unique_ptr<CfbContext> cfb, const Env* env, std::span<const uint8_t> prefix)
      : CipherModule(std::move(cfb), env, true) {
    mdc_.emplace(kSha1Desc);
    mdc_->update(prefix);
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    if ((error = drain()) != 0 || count_ > 0) return 0;
    if (ended_) {
      error = OWLERR_BADPARAM;
      return 0;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      size_t n = std::min(kChunk, bytes.size() - done);
      if (progress_.callback != nullptr && progress_.callback(progress_.arg, n) < 0) {
        error = OWLERR_INTERRUPTED;
        return done;
      }
      if (mdc_) {
        cfb_->encrypt_hashing(bytes.data() + done, buffer_.begin(), n, *mdc_);
      } else if (encrypt_) {
        cfb_->encrypt(bytes.data() + done, buffer_.begin(), n);
      } else {
        cfb_->decrypt(bytes.data() + done, buffer_.begin(), n);
      }
      pos_ = 0;
      count_ = n;
      done += n;
      // The chunk is taken: what the tail leaves of it waits in the buffer.
      if ((error = drain()) != 0 || count_ > 0) return done;
    }
    return done;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    int32_t e = drain_held();
    if (e != 0) return e;
    if (mdc_ && bytes != 0) return tail_->sizeAdvise(bytes + kMdcPacketSize);
    if (mdc_ && !ended_) {
      // The detection code (RFC 4880 section 5.14): D3 14 and the SHA-1 of the prefix, the
      // plaintext and those two bytes, encrypted as the last of the data.
      ended_ = true;
      static constexpr uint8_t kHeader[2] = {0xD3, 0x14};
      mdc_->update(kHeader);
      const std::span<const uint8_t> digest = mdc_->final();
      buffer_[0] = kHeader[0];
      buffer_[1] = kHeader[1];
      std::copy(digest.begin(), digest.end(), buffer_.begin() + 2);
      cfb_->encrypt(buffer_.begin(), buffer_.begin(), kMdcPacketSize);
      mdc_.reset();
      pos_ = 0;
      count_ = kMdcPacketSize;
      if ((e = drain_held()) != 0) return e;
    }
    return tail_->sizeAdvise(bytes);
  }

 private:
  int32_t drain() {
    if (count_ == 0) return 0;
    int32_t e = 0;
    size_t n = std::min(tail_->write({buffer_.begin() + pos_, count_}, e), count_);
    pos_ += n;
    count_ -= n;
    // pos_ has reached the end of the chunk here, so this wipes exactly the bytes that were used.
    if (count_ == 0) secure_wipe(buffer_.begin(), pos_);
    return e;
  }
  int32_t drain_held() override {
    if (!tail_) return kNoTail;
    return drain_fully([this] { return drain(); }, [this] { return count_; });
  }

  std::unique_ptr<CfbContext> cfb_;
  CipherProgress progress_;
  bool encrypt_;
  bool ended_ = false;               // the detection code is written
  std::optional<HashContext> mdc_;  // the digest of the detection code, when one is written
  size_t pos_ = 0;    // first byte of the buffer not yet handed on
  size_t count_ = 0;  // bytes from pos_ still to hand on
  SecureArray<uint8_t, kChunk> buffer_;
};

}  // namespace

int32_t set_cipher_progress(Env* env, const CipherProgress& progress) {
  if (progress.callback == nullptr) return env_set_block(env, ENV_BLOCK_3007, {});
  uint8_t bytes[sizeof progress];
  std::memcpy(bytes, &progress, sizeof progress);
  return env_set_block(env, ENV_BLOCK_3007, bytes);
}

PipeSlot create_cipher_decryption(PipeSlot slot, std::unique_ptr<CfbContext> cfb, const Env* env) {
  if (!cfb) return nullptr;
  return install_filter<CipherModule>(slot, std::move(cfb), env, false);
}

PipeSlot create_cipher_stage(PipeSlot slot, std::unique_ptr<CfbContext> cfb, const Env* env) {
  if (!cfb) return nullptr;
  return install_filter<CipherModule>(slot, std::move(cfb), env, true);
}

PipeSlot create_protected_cipher_stage(PipeSlot slot, std::unique_ptr<CfbContext> cfb,
                                      std::span<const uint8_t> prefix, const Env* env) {
  if (!cfb) return nullptr;
  return install_filter<CipherModule>(slot, std::move(cfb), env, prefix);
}

PipeSlot create_cipher_encryption(PipeSlot slot, int compatibility_level, const FifoDesc* fifo,
                                  std::unique_ptr<CfbContext> cfb, std::span<const uint8_t, 8> random,
                                  const Env* env) {
  if (slot == nullptr || !cfb) return nullptr;
  SecureArray<uint8_t, 10> prefix;
  std::copy(random.begin(), random.end(), prefix.begin());
  // Random bytes 1 2 3 4 5 6 7 8 become the prefix 1 2 3 4 5 6 7 8 7 8.
  prefix[8] = random[6];
  prefix[9] = random[7];
  // Work on a copy, so that a failure leaves the caller's context as it came.
  SecureArray<uint8_t, 10> encrypted = prefix;
  CfbContext keyed = *cfb;
  keyed.encrypt(encrypted.begin(), encrypted.begin(), encrypted.size());
  keyed.resync();

  std::unique_ptr<PipeModule> chain;
  PipeSlot tail = create_add_header(&chain, compatibility_level, fifo, kTagEncryptedData, 0, encrypted.span());
  if (tail == nullptr) return nullptr;
  *cfb = keyed;
  if (install_filter<CipherModule>(&chain, std::move(cfb), env, true) == nullptr) return nullptr;
  // Link: the cipher module in the slot, the Add Header behind it, the old tail behind that.
  tail->swap(*slot);
  // The first swap hung the old chain behind the Add Header; this one puts the new head in the
  // slot. Up to here a failure only drops the local chain.
  slot->swap(chain);
  return tail;
}

}  // namespace owl
