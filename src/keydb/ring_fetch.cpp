// Fetching an object's packet back from the file that holds it, and checking that the
// bytes found there still describe the object (the file may have been changed behind
// our back since it was read).
#include <cstring>

#include "keydb/byte_source.h"
#include "keydb/crc32.h"
#include "keydb/key_packet.h"
#include "keydb/packet_header.h"
#include "keydb/ring_pool.h"
#include "keydb/sig_packet.h"

namespace owl {

namespace {

using Bytes = std::span<const uint8_t>;
using FetchResult = Result<Bytes>;

// The tag a stored packet of this object must carry, and the largest body accepted.
void expected_packet(const RingObject* o, uint8_t* tag, uint32_t* limit) {
  switch (o->kind()) {
    case RingKind::key:
      *tag = o->is_top_key() ? kTagPublicKey : kTagPublicSubkey;
      *limit = kMaxKeyBody;
      break;
    case RingKind::secret: {
      const RingObject* key = o->up;
      *tag = (key != nullptr && key->is_subkey()) ? kTagSecretSubkey : kTagSecretKey;
      *limit = kMaxSecretBody;
      break;
    }
    case RingKind::name:
      *tag = o->is_attribute() ? kTagUserAttribute : kTagUserId;
      *limit = o->is_attribute() ? kMaxAttributeBody : kMaxNameBody;
      break;
    case RingKind::sig:
      *tag = kTagSignature;
      *limit = kMaxSigBody;
      break;
    default:
      *tag = packet_tag(as_unknown(o)->tag);
      *limit = kMaxUnknownBody;
      break;
  }
}

// The key fields a body must reproduce.
bool key_matches(const RingKey* k, Bytes body, bool is_secret) {
  KeyInfo info;
  const int32_t rc = parse_key(body, is_secret, info);
  return info.key_id == k->keyid && info.bits == k->bits && info.created == k->created &&
         info.algorithm == k->pkalg && (rc == 0) == !k->bad_parse();
}

bool sig_matches(const RingSig* s, Bytes body) {
  SigInfo info;
  const int32_t rc = parse_signature(body, info, kWantAll);
  const RingKey* signer = s->signer();
  if (signer == nullptr) return false;
  const bool extra_len = info.version == 4 || info.hashed_length != 5;
  return info.signer == signer->keyid &&
         lookup_pkalg(info.algorithm) == lookup_pkalg(signer->pkalg) &&
         info.created == s->created && info.validity == s->validity && info.type == s->type &&
         info.hash_algorithm == s->hashalg && info.version == s->version &&
         (rc == 0) == !s->bad_parse() &&
         extra_len == ((s->flags & kRingFlagSigExtraLen) != 0);
}

// A secret with status bit 0 was identified by its version 2 form; its stored packet may
// carry version byte 3. Checks the CRC-32 and leaves the version byte presented as 2.
bool secret_matches(const RingSecret* s, std::span<uint8_t> body) {
  if (ring_crc32(body) == s->crc) {
    if (s->bad_parse() && !body.empty() && body[0] == 3) body[0] = 2;
    return true;
  }
  if (s->bad_parse() && !body.empty() && body[0] == 3) {
    body[0] = 2;
    if (ring_crc32(body) == s->crc) return true;
    body[0] = 3;
  }
  return false;
}

}  // namespace

FetchResult RingPool::fetch(const RingObject* o) {
  // The packet fetched before is no longer valid: it goes now, whatever it held.
  wipe_packet_buffer();
  if (o == nullptr) return FetchResult::failure(fail(OWLERR_BADPARAM));
  if (o->is_name() && as_name(o)->is_cached()) {
    const RingName* n = as_name(o);
    return Bytes(n->cached, n->length);
  }
  const RingLocation loc = locate(o);
  if (loc.file == nullptr || loc.object == nullptr) {
    return FetchResult::failure(fail(OWLERR_BADPARAM));
  }
  const RingObject* src = loc.object;  // o, or the secret read in place of key o
  const bool key_from_secret = o->is_key() && src->is_secret();

  // Memory-file packets are ours: they need no check.
  if (loc.memory != nullptr) {
    Bytes body(loc.memory->body, loc.memory->length);
    if (key_from_secret) {
      const size_t pub = public_part_length(body);
      if (pub == 0) return FetchResult::failure(fail(OWLERR_KEYIO_BADPKT, loc.file));
      body = body.first(pub);
    }
    return body;
  }

  RingFile* f = loc.file;
  ByteSource* in = f->stream();
  if (in == nullptr) return FetchResult::failure(fail(OWLERR_KEYIO_READING, f, loc.position));
  if (const int32_t src = in->seek(loc.position); src != 0) {
    // A stream that finds its file changed since it was read says so.
    const int32_t code = src == OWLERR_KEYDB_IOERROR ? src : OWLERR_KEYIO_SEEKING;
    return FetchResult::failure(fail(code, f, loc.position, in->system_error()));
  }
  PacketHeader h;
  const int32_t hrc = read_packet_header(*in, h);
  if (hrc <= 0) {
    const int32_t code = hrc == 0 ? OWLERR_KEYIO_EOF : hrc;
    return FetchResult::failure(fail(code, f, loc.position, in->system_error()));
  }
  uint8_t tag = 0;
  uint32_t limit = 0;
  expected_packet(src, &tag, &limit);
  if (packet_tag(h.tag_byte) != tag || h.length > limit) {
    return FetchResult::failure(fail(OWLERR_KEYIO_BADPKT, f, loc.position));
  }

  // A user ID goes straight into the file's string arena, where it stays cached (a user
  // attribute, often a picture, is not worth the memory).
  uint8_t* dest = nullptr;
  bool into_arena = false;
  const ChunkArena::Mark before = f->strings().mark();
  if (o->is_user_id() && h.length > 0) {
    dest = static_cast<uint8_t*>(f->strings().allocate(h.length, 1));
    into_arena = dest != nullptr;
  }
  if (dest == nullptr) {
    dest = packet_buffer(h.length == 0 ? 1 : h.length);
    if (dest == nullptr) return FetchResult::failure(fail(OWLERR_NOMEM, f, loc.position));
    packet_length_ = h.length;
  }
  std::span<uint8_t> body(dest, h.length);
  const int32_t rrc = read_exact(*in, body);
  if (rrc < 0) {
    if (into_arena) f->strings().roll_back(before);
    wipe_packet_buffer();
    return FetchResult::failure(fail(rrc, f, loc.position, in->system_error()));
  }

  bool ok = false;
  Bytes result = body;
  switch (o->kind()) {
    case RingKind::key:
      if (key_from_secret) {
        ok = secret_matches(as_secret(src), body) && key_matches(as_key(o), body, true);
        const size_t pub = public_part_length(body);
        if (pub == 0) ok = false;
        result = body.first(ok ? pub : 0);
        // Only the public part was asked for: the secret material goes at once.
        secure_wipe(body.subspan(result.size()));
      } else {
        ok = key_matches(as_key(o), body, false);
      }
      break;
    case RingKind::secret:
      ok = secret_matches(as_secret(o), body);
      break;
    case RingKind::name:
      ok = h.length == as_name(o)->length && ring_crc32(body) == as_name(o)->crc;
      if (ok && into_arena) {
        RingName* n = const_cast<RingName*>(as_name(o));
        n->cached = dest;
        n->depth |= RingName::kCached;
        n->flags = static_cast<uint8_t>((n->flags & ~kRingFlagNameSlotMask) | f->slot());
      }
      break;
    case RingKind::sig:
      ok = sig_matches(as_sig(o), body);
      break;
    default:
      ok = ring_crc32(body) == as_unknown(o)->crc && h.tag_byte == as_unknown(o)->tag;
      break;
  }
  if (!ok) {
    // A user ID that no longer matches is not kept in the cache.
    if (into_arena) f->strings().roll_back(before);
    wipe_packet_buffer();
    return FetchResult::failure(fail(OWLERR_KEYIO_BADPKT, f, loc.position));
  }
  return result;
}

}  // namespace owl
