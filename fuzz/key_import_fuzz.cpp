// Key files are outside input: any bytes through the import (armor, packets, compressed
// data, the keyring reader), then the keys found listed property by property and added to
// an empty database. The data collected never exceeds the bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "env/env.h"
#include "exchange/key_import.h"
#include "keydb/key_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace owl;
  static Env* env = env_create();
  std::span<const uint8_t> input(data, size);
  auto collected = collect_key_data(input, env);
  if (collected.ok() && collected->size() > kMaxImportKeyData) __builtin_trap();
  RingPool pool;
  auto imported = import_key_buffer(pool, input, env);
  if (!imported.ok()) return 0;
  for (KeyHandle* k : (*imported)->db()->keys()) {
    (void)get_number(k, kPropKeyId);
    (void)get_number(k, kPropBits);
    for (UserIdHandle* n : k->user_ids()) (void)get_data(n, kPropUserIdText);
  }
  auto dest = keydb_new_empty(pool);
  if (!dest.ok()) return 0;
  MergeSummary summary;
  if (import_add_keys(dest->get(), imported->get(), &summary) != 0) return 0;
  if (summary.new_keys != (*imported)->count()) __builtin_trap();
  return 0;
}
