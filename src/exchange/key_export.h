// Key export: a set of keys written as a keyring packet stream (no trust packets, no
// secrets) through an ASCII armor writer into a file or a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "env/result.h"
#include "keydb/key_db.h"

namespace owl {

struct Env;
class PipeModule;

/// A new memory database holding the keys of keys (all of one database) with their user
/// IDs, subkeys and signatures, and none of their secrets.
Result<Ref<KeySet>> export_keys(std::span<KeyHandle* const> keys);
/// The same for every member key of set.
Result<Ref<KeySet>> export_set(KeySet* set);

/// Writes the members of set as a keyring packet stream (no trust packets) into the
/// pipeline whose head is head, then advises it end of data. 0 or the first failure.
[[nodiscard]] int32_t export_to_pipeline(KeySet* set, PipeModule& head);

/// Writes the export set of set as one armored public-key block (armor output kind 0,
/// compatibility level 3, lines per part from the env's `armorlines`) into the file at
/// path, in text mode. The text goes to a new file beside it that replaces the file only
/// once complete, so a failure leaves an existing file as it was. 0, OWLERR_NOMEM when
/// the export set cannot be made, OWLERR_NO_FILE / OWLERR_FILE_PERMISSIONS when the file
/// cannot be written, or the pipeline's code.
[[nodiscard]] int32_t extract_to_file(KeySet* set, std::string_view path, const Env* env);

/// Writes the same armored text, through the incoming map of the `charset` setting, into
/// buffer (as much as fits); *length receives the full length of the text.
[[nodiscard]] int32_t extract_to_buffer(KeySet* set, std::span<uint8_t> buffer, size_t* length,
                                        const Env* env);

}  // namespace owl
