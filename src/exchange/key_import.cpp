/*
 * Turns key material from a buffer or a file into key sets and merges such sets into a
 * destination. Input is first collected into packet data; key revocations standing in front of the
 * first key may be split off by take_revocations, and the rest is opened as a database of its own.
 * A split-off packet can later go to apply_revocation_certificate, which proves it against the key
 * in a private database before merging through import_add_keys. Failed allocations caught here
 * become OWLERR_NOMEM, and input that yields nothing usable becomes OWLERR_KEYIO_BADFILE.
 */
#include "exchange/key_import.h"

#include <memory>
#include <new>
#include <utility>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/key_db.h"
#include "keydb/packet_header.h"
#include "keydb/ring_set.h"
#include "keydb/sig_packet.h"
#include "keydb/trust.h"

namespace owl {

namespace {

bool is_revocation(const RingObject* o) {
  // The cast below is only valid for signature objects, so this test has to come first.
  if (!o->is_sig()) return false;
  const uint8_t t = as_sig(o)->type;
  // OpenPGP signature types that revoke a key (0x20), a subkey (0x28) and a certification (0x30).
  return t == 0x20 || t == 0x28 || t == 0x30;
}

}  // namespace

Result<Ref<KeySet>> import_key_buffer(RingPool& pool, std::span<const uint8_t> input,
                                      const Env* env, const ImportDropNotice& dropped) {
  using R = Result<Ref<KeySet>>;
  auto data = collect_key_data(input, env, dropped);
  if (!data.ok()) return R::failure(data.code());
  if (data->empty()) return R::failure(OWLERR_KEYIO_BADFILE);
  auto db = keydb_open_import_owned(pool, std::move(*data));
  if (!db.ok()) return db;
  if ((*db)->count() == 0) return R::failure(OWLERR_KEYIO_BADFILE);
  return db;
}

namespace {

// A revocation certificate is one small signature packet; a longer one ends the run.
constexpr uint32_t kMaxRevocationBody = 1u << 20;

// The key revocations standing alone in front of the first key of src (whose data ends
// at size): whole packets into out. Returns where the rest begins, or a failure.
int64_t take_revocations(ByteSource& src, uint64_t size, std::vector<SecureBytes>& out) {
  // Offset just past the last accepted packet. A packet that ends the run leaves it alone, so that
  // packet stays in the data meant for the database.
  int64_t taken = 0;
  if (src.seek(0) != 0) return OWLERR_KEYIO_READING;
  for (;;) {
    PacketHeader h;
    const int32_t tag = read_packet_header(src, h);
    if (tag <= 0 || packet_tag(static_cast<uint8_t>(tag)) != kTagSignature) break;
    const int64_t body = src.tell();
    // The order matters: body is proved non-negative and within size before the unsigned
    // subtraction, which would otherwise wrap. With size 200 and body 3, a length of 197 passes
    // and 198 ends the run.
    if (body < 0 || static_cast<uint64_t>(body) > size || h.length > size - static_cast<uint64_t>(body) ||
        h.length > kMaxRevocationBody) {
      break;
    }
    // Holds header and body together: a header at 0, body at 3 and length 100 give 103 bytes.
    SecureBytes packet(static_cast<size_t>(body - h.position) + h.length);
    // Reading the header moved the source to the body, so it goes back to the packet's start. The
    // full read then leaves it at the next header, where the loop goes on.
    if (src.seek(h.position) != 0 || read_exact(src, packet) != 0) {
      if (src.error()) return OWLERR_KEYIO_READING;
      break;
    }
    SigInfo info;
    const std::span<const uint8_t> sig(packet.data() + (body - h.position), h.length);
    if (parse_signature(sig, info) != 0 || info.type != kSigKeyRevocation) break;
    out.push_back(std::move(packet));
    taken = body + h.length;
  }
  // Read errors also leave the loop through break, so the source's error state decides whether the
  // count can be trusted.
  return src.error() ? int64_t{OWLERR_KEYIO_READING} : taken;
}

// The revocation certificates and keys of collected key data (the database takes the
// data over).
Result<ImportedKeys> keys_of_data(RingPool& pool, SecureBytes&& data) {
  using R = Result<ImportedKeys>;
  ImportedKeys out;
  try {
    MemoryByteSource source(data);
    const int64_t taken = take_revocations(source, data.size(), out.revocations);
    if (taken < 0) return R::failure(static_cast<int32_t>(taken));
    // The database must start at the first packet not taken: 103 taken bytes out of 1000 leave
    // 897. The source is not read again after this.
    if (taken > 0) data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
  // Input made up only of revocations is valid: no database is opened and keys stays null.
  if (!data.empty()) {
    auto db = keydb_open_import_owned(pool, std::move(data));
    if (!db.ok()) return R::failure(db.code());
    if ((*db)->count() > 0) out.keys = std::move(*db);
  }
  if (!out.keys && out.revocations.empty()) return R::failure(OWLERR_KEYIO_BADFILE);
  return out;
}

}  // namespace

Result<ImportedKeys> import_key_data(RingPool& pool, std::span<const uint8_t> input, const Env* env,
                                     const ImportDropNotice& dropped) {
  auto data = collect_key_data(input, env, dropped);
  if (!data.ok()) return Result<ImportedKeys>::failure(data.code());
  return keys_of_data(pool, std::move(*data));
}

Result<ImportedKeys> import_key_file_data(RingPool& pool, std::string_view path, const Env* env,
                                          const ImportDropNotice& dropped, std::string_view spool_dir) {
  using R = Result<ImportedKeys>;
  std::unique_ptr<KeyFileSource> file;
  int32_t rc = KeyFileSource::open(path, file);
  if (rc < 0) return R::failure(rc);
  auto data = collect_key_file_data(*file, env, dropped, spool_dir);
  if (!data.ok()) return R::failure(data.code());
  // Spooled data takes the place of the opened file; in-place data is read from that file itself.
  // Otherwise the bytes are in memory and keys_of_data does the splitting.
  if (data->spooled != nullptr) {
    file = std::move(data->spooled);
  } else if (!data->in_place) {
    return keys_of_data(pool, std::move(data->bytes));
  }
  ImportedKeys out;
  int64_t taken = 0;
  try {
    taken = take_revocations(*file, static_cast<uint64_t>(file->size()), out.revocations);
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
  if (taken < 0) return R::failure(static_cast<int32_t>(taken));
  if (taken < file->size()) {
    // Ownership of the file passes to the database, so its size is compared beforehand. The offset
    // makes the database begin behind the split-off revocations.
    auto db = keydb_open_import_source(pool, std::move(file), taken);
    if (!db.ok()) return R::failure(db.code());
    if ((*db)->count() > 0) out.keys = std::move(*db);
  }
  if (!out.keys && out.revocations.empty()) return R::failure(OWLERR_KEYIO_BADFILE);
  return out;
}

Result<RevocationOutcome> apply_revocation_certificate(KeySet* dest, std::span<const uint8_t> packet) {
  using R = Result<RevocationOutcome>;
  if (dest == nullptr) return R::failure(OWLERR_BADPARAM);
  MemoryByteSource source(packet);
  PacketHeader h;
  const int32_t tag = read_packet_header(source, h);
  const size_t body = static_cast<size_t>(source.tell());
  SigInfo info;
  // The length must match exactly, so bytes trailing the one packet are refused as well as a
  // truncated body.
  if (tag <= 0 || h.length != packet.size() - body ||
      parse_signature(packet.subspan(body), info) != 0 || info.type != kSigKeyRevocation) {
    return R::failure(OWLERR_SIG_BADTYPE);
  }
  RevocationOutcome out;
  out.issuer = info.signer;
  KeyHandle* k = dest->lookup(info.signer);
  // An unknown issuer is no failure: the caller gets the issuer with key left null.
  if (k == nullptr || k->ring() == nullptr) return out;
  out.key = k;
  RingPool& pool = dest->db()->pool();
  try {
    // The key's own packet and the revocation behind it, read as a key file: the
    // signature is verified there, over that key, before anything reaches dest.
    SecureBytes pair;
    {
      PacketBufferWipe wipe(pool);
      auto fetched = pool.fetch(k->ring());
      if (!fetched.ok()) return R::failure(fetched.code());
      const size_t n = fetched->size();
      // Rebuilds an old-format public-key packet header with a two- or four-byte big-endian
      // length. A body of 300 bytes gives 99 01 2C; one of 70000 gives 9A 00 01 11 70.
      if (n > 0xFFFF) {
        pair = {0x9A, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
      } else {
        pair = {0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      }
      pair.insert(pair.end(), fetched->begin(), fetched->end());
    }
    pair.insert(pair.end(), packet.begin(), packet.end());
    auto single = keydb_open_import_buffer(pool, pair);
    if (!single.ok()) return R::failure(single.code());
    KeyHandle* copy = (*single)->lookup(info.signer);
    if (copy == nullptr) return R::failure(OWLERR_KEYIO_BADFILE);
    int rc = (*single)->db()->check(false);
    if (rc < 0) return R::failure(rc);
    auto revoked = get_flag(copy, kPropRevoked);
    if (!revoked.ok()) return R::failure(revoked.code());
    // After the check, the revoked flag on the private copy tells whether the signature held. If
    // not, dest has not been touched.
    if (!*revoked) {
      out.what = RevocationApplied::kBadSignature;
      return out;
    }
    MergeSummary summary;
    rc = import_add_keys(dest, single->get(), &summary);
    if (rc < 0) return R::failure(rc);
    // Only revocations absent from dest before the merge are counted, so applying the same
    // certificate twice reports kAlreadyThere the second time.
    const bool added = !summary.merged.empty() && summary.merged[0].revocations > 0;
    out.what = added ? RevocationApplied::kApplied : RevocationApplied::kAlreadyThere;
    return out;
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
}

Result<Ref<KeySet>> import_key_file(RingPool& pool, std::string_view path, const Env* env,
                                    const ImportDropNotice& dropped) {
  using R = Result<Ref<KeySet>>;
  std::unique_ptr<KeyFileSource> file;
  const int32_t rc = KeyFileSource::open(path, file);
  if (rc < 0) return R::failure(rc);
  auto data = collect_key_file_data(*file, env, dropped);
  if (!data.ok()) return R::failure(data.code());
  // Starts as a failure so that empty collected data, which takes neither branch, reports a bad
  // file. Leading revocations are not split off here: the database reads from offset 0.
  Result<Ref<KeySet>> db = R::failure(OWLERR_KEYIO_BADFILE);
  if (data->in_place) {
    db = keydb_open_import_source(pool, std::move(file), 0);
  } else if (!data->bytes.empty()) {
    db = keydb_open_import_owned(pool, std::move(data->bytes));
  }
  if (!db.ok()) return db;
  if ((*db)->count() == 0) return R::failure(OWLERR_KEYIO_BADFILE);
  return db;
}

// Gathers the trees of all member keys with unknown state and checks their signatures in one call.
// It is best effort: callers get no result, and an early return merely leaves the checking undone.
void import_verify_ahead(KeySet* keys) {
  if (keys == nullptr) return;
  KeyDB* db = keys->db();
  RingPool& pool = db->pool();
  const RingSet* members = db->members();
  if (members == nullptr) return;
  try {
    ScopedRingSet trees(ring_set_create(pool));
    if (trees.get() == nullptr) return;
    size_t objects = 0;
    for (KeyHandle* k : db->keys()) {
      if (!keys->is_member(k)) continue;
      RingKey* ring = k->ring();
      // As asking for the key's state does: only a key whose state is not known yet.
      if (ring == nullptr || ring->trust_valid() || ring->trust_changed()) continue;
      const int n = trees.get()->add_with_descendants(members, ring);
      if (n < 0) return;
      objects += static_cast<size_t>(n);
    }
    if (objects > 0) (void)check_signatures_of(pool, trees.get(), members, false);
  } catch (const std::bad_alloc&) {
    pool.fail(OWLERR_NOMEM);
  }
}

int import_add_keys(KeySet* dest, KeySet* src, MergeSummary* summary) {
  if (dest == nullptr || src == nullptr) return OWLERR_BADPARAM;
  KeyDB* db = dest->db();
  RingPool& pool = db->pool();
  if (summary != nullptr) {
    // Differences are counted before the merge, because afterwards the new objects would be
    // members of dest too. Counts are added to what summary already holds, and new_keys may have
    // grown even when adding then fails.
    const RingSet* have = db->members();
    const RingSet* from = src->db()->members();
    if (have == nullptr || from == nullptr) return pool_code(pool);
    try {
      std::vector<std::pair<RingKey*, KeyMergeReport>> present;
      for (KeyHandle* k : src->db()->keys()) {
        if (!src->is_member(k)) continue;
        RingKey* ring = k->ring();
        if (!have->is_member(ring)) {
          ++summary->new_keys;
          continue;
        }
        KeyMergeReport r;
        walk_tree(ring, [&](RingObject* o) {
          // Leaves what src has and dest lacks, without the key itself.
          if (o == ring || !from->is_member(o) || have->is_member(o)) return;
          // The order of the tests decides the count: a secret subkey counts as a secret, and a
          // revocation is caught before the general signature case.
          if (o->is_secret()) {
            ++r.secrets;
          } else if (o->is_key()) {
            ++r.subkeys;
          } else if (o->is_name()) {
            ++r.user_ids;
          } else if (is_revocation(o)) {
            ++r.revocations;
          } else if (o->is_sig()) {
            ++r.signatures;
          }
        });
        present.emplace_back(ring, r);
      }
      const int rc = keydb_add_keys(dest, src);
      if (rc < 0) return rc;
      for (auto& [ring, r] : present) {
        // The handles walked above belong to src; the report needs the one dest's database has for
        // the same ring object.
        r.key = db->handle_of(ring);
        summary->merged.push_back(r);
      }
      return 0;
    } catch (const std::bad_alloc&) {
      return OWLERR_NOMEM;
    }
  }
  return keydb_add_keys(dest, src);
}

}  // namespace owl
