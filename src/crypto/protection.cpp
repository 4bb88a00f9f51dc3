// Placeholder until string-to-key is available: protected secret parts cannot be opened
// yet (OWLERR_BAD_CIPHERNUM); unprotected material works in full.
#include "crypto/protection.h"

#include "crypto/cfb.h"
#include "env/errors.h"
namespace owl {

Protection::~Protection() = default;
Result<std::unique_ptr<Protection>> Protection::open(std::span<const uint8_t>, size_t&, uint8_t, const Env*, std::span<const uint8_t>) { return Result<std::unique_ptr<Protection>>::failure(OWLERR_BAD_CIPHERNUM); }
Result<std::unique_ptr<Protection>> Protection::create(uint8_t, bool, const Env*, RandomSource&, std::span<const uint8_t>) { return Result<std::unique_ptr<Protection>>::failure(OWLERR_BAD_CIPHERNUM); }
size_t Protection::header_size() const { return 0; }
size_t Protection::write_header(std::span<uint8_t>) const { return 0; }
void Protection::encrypt(std::span<uint8_t>) {}
void Protection::decrypt(std::span<uint8_t>) {}
void Protection::resync() {}
}
