#include "exchange/key_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "env/charmap.h"
#include "env/env.h"
#include "env/errors.h"
#include "keydb/byte_source.h"
#include "keydb/key_db.h"
#include "keydb/ring_writer.h"
#include "pipeline/annotation.h"
#include "pipeline/armor_writer.h"
#include "pipeline/disk_file.h"
#include "pipeline/text_filter.h"
#include "pipeline/write_file.h"
#include "pipeline/write_memory.h"

namespace owl {

namespace {

// Packet bytes from the ring writer into the head of a pipeline.
class PipelineSink final : public ByteSink {
 public:
  explicit PipelineSink(PipeModule& head) : head_(head) {}
  int32_t write(std::span<const uint8_t> bytes) override {
    int32_t error = 0;
    const size_t n = write_all(head_, bytes, error);
    if (error < 0) return error;
    return n == bytes.size() ? 0 : OWLERR_KEYIO_WRITING;
  }

 private:
  PipeModule& head_;
};

// Key extraction armors as a public-key block at compatibility level 3 without a
// MessageID: parts are numbered "nn/tt" and nothing goes out before the size is known.
constexpr int kExtractCompatibility = 3;

int32_t run_export(KeySet* set, std::unique_ptr<PipeModule>& head) {
  auto exported = export_set(set);
  if (!exported.ok()) return exported.code();
  return export_to_pipeline(exported->get(), *head);
}

}  // namespace

Result<Ref<KeySet>> export_keys(std::span<KeyHandle* const> keys) {
  using R = Result<Ref<KeySet>>;
  KeyDB* from = nullptr;
  for (KeyHandle* k : keys) {
    if (k == nullptr || k->deleted()) return R::failure(OWLERR_KEYDB_OBJECT_DELETED);
    if (from == nullptr) from = k->db();
    if (k->db() != from) return R::failure(OWLERR_BADPARAM);
  }
  if (from == nullptr) return R::failure(OWLERR_BADPARAM);
  RingPool& pool = from->pool();
  const RingSet* members = from->members();
  if (members == nullptr) return R::failure(pool_code(pool));
  auto made = keydb_new_empty(pool);
  if (!made.ok()) return made;
  ScopedRingSet work(ring_set_create(pool));
  if (!work) return R::failure(pool_code(pool));
  int rc = 0;
  for (KeyHandle* k : keys) {
    walk_tree(k->ring(), [&](RingObject* o) {
      if (rc < 0 || !members->is_member(o)) return;
      // A secret is never exported, nor anything under one.
      for (RingObject* p = o; p != nullptr; p = p->parent()) {
        if (p->is_secret()) return;
      }
      const int n = work->add(o);
      if (n < 0) rc = n;
    });
    if (rc < 0) return R::failure(rc);
  }
  work->freeze();
  rc = keydb_add_ring_set(made.value()->db(), work.get());
  if (rc < 0) return R::failure(rc);
  return made;
}

Result<Ref<KeySet>> export_set(KeySet* set) {
  using R = Result<Ref<KeySet>>;
  if (set == nullptr) return R::failure(OWLERR_BADPARAM);
  std::vector<KeyHandle*> keys;
  try {
    for (KeyHandle* k : set->db()->keys()) {
      if (set->is_member(k)) keys.push_back(k);
    }
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
  if (keys.empty()) return keydb_new_empty(set->db()->pool());
  return export_keys(keys);
}

int32_t export_to_pipeline(KeySet* set, PipeModule& head) {
  if (set == nullptr) return OWLERR_BADPARAM;
  KeyDB* db = set->db();
  const RingSet* members = db->members();
  if (members == nullptr) return pool_code(db->pool());
  PipelineSink sink(head);
  RingWriteOptions options;
  options.with_trust = false;
  int32_t rc = write_ring(db->pool(), members, sink, options);
  if (rc < 0) return rc;
  return head.sizeAdvise(0);
}

namespace {

int32_t file_open_code() {
  return errno == EACCES || errno == EROFS || errno == EPERM ? OWLERR_FILE_PERMISSIONS : OWLERR_NO_FILE;
}

// Writes the armored export of set into stream (which it takes over and closes).
int32_t extract_to_stream(KeySet* set, std::FILE* stream, const Env* env) {
  std::unique_ptr<PipeModule> head;
  std::unique_ptr<OwlFile> file = open_disk_file_write(stream);
  if (file == nullptr) return OWLERR_NOMEM;  // the stream was closed
  if (create_write_file(&head, std::move(file)) == nullptr) return OWLERR_NOMEM;
  if (create_armor_output(&head, env, nullptr, nullptr, kExtractCompatibility, 0) == nullptr) {
    return OWLERR_NOMEM;
  }
  return run_export(set, head);  // the teardown of head closes the file
}

}  // namespace

int32_t extract_to_file(KeySet* set, std::string_view path, const Env* env) {
  if (set == nullptr || path.empty()) return OWLERR_BADPARAM;
  std::string target(path);
  // A symbolic link is replaced, never written through (whether to replace what stands
  // at the name was asked before, or force said so): the new file takes the link's name.
  // Only a link to a device or a pipe (/dev/stdout) is written through, as the device is.
  struct stat st {};
  const bool link = ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const bool exists = link ? ::stat(target.c_str(), &st) == 0 : ::lstat(target.c_str(), &st) == 0;
  if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || (!link && !S_ISREG(st.st_mode)))) {
    // A device or a pipe is written in place; there is nothing to keep.
    std::FILE* stream = std::fopen(target.c_str(), "w");
    if (stream == nullptr) return file_open_code();
    return extract_to_stream(set, stream, env);
  }
  // The text goes to a new file beside the target that takes its name once complete.
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return file_open_code();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, 0666 & ~mask);
  std::FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return OWLERR_NOMEM;
  }
  int32_t rc = extract_to_stream(set, stream, env);
  if (rc == 0 && ::rename(temp.c_str(), target.c_str()) != 0) rc = file_open_code();
  if (rc < 0) ::unlink(temp.c_str());
  return rc;
}

int32_t extract_to_buffer(KeySet* set, std::span<uint8_t> buffer, size_t* length, const Env* env) {
  if (set == nullptr || length == nullptr) return OWLERR_BADPARAM;
  *length = 0;
  CharMap map{};
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i);
  size_t map_len = 0;
  const uint8_t* in = env_get_block(env, ENV_CHARMAP_IN, &map_len);
  if (in != nullptr && map_len == map.size()) std::copy(in, in + map_len, map.begin());
  std::unique_ptr<PipeModule> head;
  PipeModule* memory = create_write_memory(&head, buffer);
  if (memory == nullptr) return OWLERR_NOMEM;
  if (create_text_filter(&head, map, false, kLineEndAsIs) == nullptr ||
      create_armor_output(&head, env, nullptr, nullptr, kExtractCompatibility, 0) == nullptr) {
    return OWLERR_NOMEM;
  }
  int32_t rc = run_export(set, head);
  if (rc < 0) return rc;
  uint32_t total = 0;
  rc = annotate_query_u32(*memory, nullptr, ANN_MEM_TOTAL, total);
  if (rc < 0) return rc;
  *length = total;
  return 0;
}

}  // namespace owl
