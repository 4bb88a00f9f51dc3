/*
 * Searches a message's session-key packets for a key that the caller's try_key accepts. The list
 * is walked twice: the first pass tries the public-key entries and only marks that pass-phrase
 * entries exist, the second tries the pass phrases on those. Both passes hand their candidates to
 * offer, and an accepted one ends the search. Failures on the way are merged by note into one
 * code, which is returned when nothing opened.
 */
#include "pipeline/message_decrypt.h"

#include <algorithm>

#include "crypto/pubkey.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "pipeline/packet_list.h"
#include "pipeline/passphrase_list.h"
#include "pipeline/session_key.h"

namespace owl {

namespace {

/// Keeps the failure that says most about why nothing opened: any beats "nothing tried",
/// a key the data refused beats the rest.
void note(int32_t& worst, int32_t code) {
  if (code == 0) return;
  // Otherwise the first failure stays: OWLERR_CANNOT_DECRYPT replaces an earlier
  // OWLERR_ESK_CHECKSUM, but not the other way round.
  if (worst == OWLERR_NO_SECKEY || code == OWLERR_CANNOT_DECRYPT || code == OWLERR_NEEDS_MDC) worst = code;
}

int32_t offer(UiTryKeyFn try_key, void* arg, std::span<uint8_t> key, int32_t length, size_t* key_length,
              int32_t& worst) {
  const std::span<const uint8_t> candidate(key.data(), static_cast<size_t>(length));
  const int32_t r = try_key(arg, candidate);
  if (r == 0) {
    if (key_length != nullptr) *key_length = static_cast<size_t>(length);
    return 0;
  }
  // A negative answer is kept as it is; a positive one counts as a refused key.
  note(worst, r < 0 ? r : OWLERR_CANNOT_DECRYPT);
  secure_wipe(key);
  return 1;
}

}  // namespace

int32_t open_session_key(const PacketListEntry* list, const Env* env, const SessionKeySources& sources,
                         UiTryKeyFn try_key, void* try_key_arg, std::span<uint8_t> key, size_t* key_length) {
  if (try_key == nullptr) return OWLERR_BADPARAM;
  int32_t worst = OWLERR_NO_SECKEY;
  bool symmetric = false;
  for (const PacketListEntry* e = list; e != nullptr; e = e->next) {
    if (e->type < kEskPublicKey) {
      symmetric = true;
      continue;
    }
    // The key ID is read from bytes 1 to 8 and the algorithm from byte 9, so a shorter body is
    // passed over, without noting a failure.
    if (e->body.size() < 10) continue;
    std::array<uint8_t, 8> id{};
    std::copy_n(e->body.begin() + 1, 8, id.begin());
    const uint8_t algorithm = e->body[9];
    SessionKeyEntry entry;
    entry.type = e->type;
    try {
      entry.body.assign(e->body.begin(), e->body.end());
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    std::array<uint8_t, 20> fingerprint{};
    if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
      // A hidden recipient: every fitting key held is tried; the wrong ones fail the
      // packet's checks, which says nothing about the message.
      if (sources.hidden_secret_key == nullptr) continue;
      size_t position = 0;
      // The callback has to advance position and return null in the end, or this loop does not
      // finish. A key that the packet yields but try_key refuses is still noted, in offer; a
      // failure to get a key from the packet is dropped unless memory ran out.
      while (SecKey* secret = sources.hidden_secret_key(sources.arg, algorithm, &position, fingerprint)) {
        const int32_t n = session_key_from_secret_key(entry, env, *secret, key, fingerprint);
        secure_wipe(std::span<uint8_t>(fingerprint));
        if (n == OWLERR_NOMEM) return n;
        if (n > 0 && offer(try_key, try_key_arg, key, n, key_length, worst) == 0) return 0;
        secure_wipe(key);
      }
      continue;
    }
    if (sources.secret_key == nullptr) continue;
    SecKey* secret = sources.secret_key(sources.arg, id, algorithm, fingerprint);
    if (secret == nullptr) continue;
    const int32_t n = session_key_from_secret_key(entry, env, *secret, key, fingerprint);
    secure_wipe(std::span<uint8_t>(fingerprint));
    if (n <= 0) {
      note(worst, n == 0 ? OWLERR_ESK_CHECKSUM : n);
      continue;
    }
    if (offer(try_key, try_key_arg, key, n, key_length, worst) == 0) return 0;
  }
  if (!symmetric || sources.passphrases == nullptr) return worst;

  PassphraseList phrases;
  int32_t e = sources.passphrases(sources.arg, phrases);
  if (e != 0) return e;
  for (const PacketListEntry* p = list; p != nullptr; p = p->next) {
    if (p->type >= kEskPublicKey) continue;
    SessionKeyEntry entry;
    entry.type = p->type;
    try {
      entry.body.assign(p->body.begin(), p->body.end());
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
    for (size_t i = 0; i < phrases.size(); ++i) {
      const int32_t n = session_key_from_passphrase(entry, env, phrases[i], key);
      // A negative result is taken as the entry's failure, not the phrase's: the remaining phrases
      // are skipped and the next entry is tried.
      if (n < 0) {
        note(worst, n);
        break;
      }
      if (n == 0) {
        note(worst, OWLERR_CANNOT_DECRYPT);  // a wrong pass phrase
        continue;
      }
      if (offer(try_key, try_key_arg, key, n, key_length, worst) == 0) return 0;
    }
  }
  secure_wipe(key);
  return worst;
}

}  // namespace owl
