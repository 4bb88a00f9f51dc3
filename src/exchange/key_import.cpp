#include "exchange/key_import.h"

#include <new>

#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/key_db_internal.h"

namespace owl {

namespace {

bool is_revocation(const RingObject* o) {
  if (!o->is_sig()) return false;
  const uint8_t t = as_sig(o)->type;
  return t == 0x20 || t == 0x28 || t == 0x30;
}

}  // namespace

Result<Ref<KeySet>> import_key_buffer(RingPool& pool, std::span<const uint8_t> input,
                                      const Env* env, const ImportDropNotice& dropped) {
  using R = Result<Ref<KeySet>>;
  auto data = collect_key_data(input, env, dropped);
  if (!data.ok()) return R::failure(data.code());
  if (data->empty()) return R::failure(OWLERR_KEYIO_BADFILE);
  auto db = keydb_open_import_buffer(pool, *data);
  if (!db.ok()) return db;
  if ((*db)->count() == 0) return R::failure(OWLERR_KEYIO_BADFILE);
  return db;
}

Result<Ref<KeySet>> import_key_file(RingPool& pool, std::string_view path, const Env* env,
                                    const ImportDropNotice& dropped) {
  SecureBytes bytes;
  const int32_t rc = read_key_file(path, bytes);
  if (rc < 0) return Result<Ref<KeySet>>::failure(rc);
  return import_key_buffer(pool, bytes, env, dropped);
}

int import_add_keys(KeySet* dest, KeySet* src, MergeSummary* summary) {
  if (dest == nullptr || src == nullptr) return OWLERR_BADPARAM;
  KeyDB* db = dest->db();
  RingPool& pool = db->pool();
  if (summary != nullptr) {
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
          if (o == ring || !from->is_member(o) || have->is_member(o)) return;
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
