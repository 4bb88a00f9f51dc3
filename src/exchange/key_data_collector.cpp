// Collecting the key data of an input: the armor parser, the message parser and the
// annotation reader run over it twice, once to count the key data and learn which armored
// blocks are damaged, once to copy the data of the sound blocks into a buffer of that size.
// A key file is fed to them in chunks, never whole; one that turns out to be plain key
// packets from end to end needs no second pass and no copy: its keys are read in place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <new>
#include <vector>

#include "env/env.h"
#include "env/errors.h"
#include "env/ui_callbacks.h"
#include "exchange/key_import.h"
#include "keydb/crc32.h"
#include "pipeline/annotation.h"
#include "pipeline/annotation_reader.h"
#include "pipeline/armor_parser.h"
#include "pipeline/message_parser.h"

namespace owl {

namespace {

// Key data written to an unlinked file of a directory instead of memory (public key data
// only: the first pass found no secret key in it), then read in place as a key file is.
class KeySpool {
 public:
  static std::unique_ptr<KeySpool> create(std::string_view dir) {
    const std::string d(dir);
    int fd = -1;
#ifdef O_TMPFILE
    do {
      fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
#endif
    if (fd < 0) {
      // No unnamed files there: a named one, removed at once.
      std::string name = d + "/.owl-import-XXXXXX";
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return nullptr;
      if (::unlink(name.c_str()) != 0) {
        ::close(fd);
        return nullptr;
      }
    }
    try {
      return std::unique_ptr<KeySpool>(new KeySpool(fd));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return nullptr;
    }
  }
  ~KeySpool() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeySpool(const KeySpool&) = delete;
  KeySpool& operator=(const KeySpool&) = delete;

  int32_t write(std::span<const uint8_t> b) {
    while (!b.empty()) {
      const size_t n = std::min(b.size(), buf_.size() - len_);
      std::memcpy(buf_.data() + len_, b.data(), n);
      len_ += n;
      b = b.subspan(n);
      if (len_ == buf_.size()) {
        const int32_t rc = flush();
        if (rc < 0) return rc;
      }
    }
    return 0;
  }
  int32_t flush() {
    size_t off = 0;
    while (off < len_) {
      const ssize_t n = ::pwrite(fd_, buf_.data() + off, len_ - off, static_cast<off_t>(at_ + static_cast<int64_t>(off)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return OWLERR_KEYIO_WRITING;
      off += static_cast<size_t>(n);
    }
    at_ += static_cast<int64_t>(len_);
    secure_wipe(buf_.data(), len_);
    len_ = 0;
    return 0;
  }
  /// The file, read from its start (the spool gives it up).
  std::unique_ptr<KeyFileSource> take() {
    std::unique_ptr<KeyFileSource> f = KeyFileSource::adopt(fd_);
    if (f != nullptr) fd_ = -1;
    return f;
  }

 private:
  explicit KeySpool(int fd) : fd_(fd), buf_(size_t{1} << 16) {}
  int fd_;
  SecureBytes buf_;
  size_t len_ = 0;
  int64_t at_ = 0;
};

// What one pass over the input learns and, in the second pass, copies. Key data is
// delivered to outputs opened in key-data scopes; everything else is counted where it
// came out of compressed data (so a compression bomb is stopped) and dropped.
struct Collector {
  bool copying = false;        // second pass: copy into out, or spool when there is one
  SecureBytes* out = nullptr;  // reserved to the size the first pass found
  KeySpool* spool = nullptr;
  size_t room = 0;             // bytes out may still take
  bool secrets = false;        // first pass: key data that may hold a secret key
  size_t key_bytes = 0;        // key data delivered in this pass (every block)
  size_t inflated = 0;         // output from inside compressed data (key data or other)
  bool too_big = false;
  // First pass: what was fed and what came out as key data, to tell a file of plain key
  // packets (read in place) from everything else.
  uint64_t fed = 0;
  uint32_t fed_crc = kRingCrcInit;
  uint32_t key_crc = kRingCrcInit;
  bool saw_compressed = false;
  int compressed_depth = 0;
  bool binary = false;         // inside raw packet input (not an armored block)
  // Armored blocks, numbered from 1 in order of opening.
  unsigned blocks = 0;
  unsigned current = 0;        // the block open now, or 0
  unsigned last_closed = 0;
  bool taint_next = false;
  std::vector<size_t> block_bytes{0};  // [0]: outside armored blocks
  std::vector<int> bad{0};             // the annotation that condemned a block, or 0
  // Second pass: the first pass's verdicts, which decide what is copied (bad grows
  // again as this pass meets the blocks).
  const std::vector<int>* verdicts = nullptr;
  // Compressed data: the algorithm of the scope being opened, where the outermost open
  // compressed packet began (block and its key bytes then), and what was skipped.
  int algorithm = -1;
  unsigned outer_block = 0;
  size_t outer_bytes = 0;
  unsigned cut_block = 0;  // with too_big: the data of this block ends at cut_bytes
  size_t cut_bytes = 0;
  std::vector<ImportNotice> skipped;

  bool damaged_compression = false;

  /// Reading stops here: the key data up to the outermost compressed packet that is open
  /// is sound and counts.
  void cut() {
    cut_block = compressed_depth > 0 ? outer_block : current;
    cut_bytes = compressed_depth > 0 ? outer_bytes : block_bytes[current];
  }
  void stop_too_big() {
    if (too_big) return;
    too_big = true;
    cut();
  }
  bool stopped() const { return too_big || damaged_compression; }

  void condemn(unsigned block, int why) {
    if (block < bad.size() && bad[block] == 0) bad[block] = why;
  }
  bool dropped(unsigned block) const {
    const std::vector<int>& v = verdicts != nullptr ? *verdicts : bad;
    return block < v.size() && v[block] != 0;
  }
};

Collector& collector(UiContext* ctx) { return *static_cast<Collector*>(ctx->user); }

// Follows the packet headers of a run of key data as it streams past, to learn whether
// it holds a secret key (tags 5 and 7). What it cannot follow (a partial or indeterminate
// length, a run that ends inside a packet) counts as holding one.
class PacketScan {
 public:
  void feed(std::span<const uint8_t> b) {
    while (!b.empty() && !lost_) {
      if (skip_ > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, b.size()));
        skip_ -= n;
        b = b.subspan(n);
        continue;
      }
      hdr_[have_++] = b[0];
      b = b.subspan(1);
      const uint8_t t = hdr_[0];
      size_t hlen = 0;
      uint64_t len = 0;
      uint8_t tag = 0;
      if ((t & 0x80) == 0) {
        lost_ = true;
      } else if ((t & 0x40) != 0) {
        tag = t & 0x3F;
        if (have_ < 2) continue;
        const uint8_t l1 = hdr_[1];
        if (l1 < 192) {
          hlen = 2;
          len = l1;
        } else if (l1 < 224) {
          hlen = 3;
          if (have_ == 3) len = ((uint64_t{l1} - 192) << 8) + hdr_[2] + 192;
        } else if (l1 == 255) {
          hlen = 6;
          if (have_ == 6) len = uint64_t{hdr_[2]} << 24 | uint64_t{hdr_[3]} << 16 | uint64_t{hdr_[4]} << 8 | hdr_[5];
        } else {
          lost_ = true;
        }
      } else {
        tag = (t >> 2) & 0x0F;
        const int type = t & 3;
        if (type == 3) {
          lost_ = true;
        } else {
          hlen = 1 + (size_t{1} << type);
          if (have_ == hlen) {
            for (size_t i = 1; i < hlen; ++i) len = len << 8 | hdr_[i];
          }
        }
      }
      if (lost_ || have_ < hlen) continue;
      if (tag == 5 || tag == 7) secret_ = true;
      skip_ = len;
      have_ = 0;
    }
  }
  /// The run has ended: true when it may hold a secret key.
  bool may_hold_secret() const { return secret_ || lost_ || skip_ > 0 || have_ > 0; }

 private:
  uint64_t skip_ = 0;
  std::array<uint8_t, 6> hdr_{};
  size_t have_ = 0;
  bool secret_ = false;
  bool lost_ = false;
};

// The end of each output the reader opens.
class CollectingOutput final : public PipeModule {
 public:
  CollectingOutput(Collector& c, bool key_data) : PipeModule(kMagicWriteMemory, "Key data output"), c_(c), key_(key_data) {}
  ~CollectingOutput() override {
    if (key_ && !c_.copying && scan_.may_hold_secret()) c_.secrets = true;
  }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    // What decompression produces is bounded; key data read as it stands is not.
    if (c_.compressed_depth > 0) {
      c_.inflated += bytes.size();
      if (c_.inflated > kMaxImportKeyData) return fail(error);
    }
    if (!key_) return bytes.size();
    c_.key_bytes += bytes.size();
    if (!c_.copying) {
      scan_.feed(bytes);
      c_.key_crc = ring_crc32_update(c_.key_crc, bytes);
      c_.block_bytes[c_.current] += bytes.size();
    } else if (!c_.dropped(c_.current)) {
      const size_t n = std::min(c_.room, bytes.size());
      if (c_.spool != nullptr) {
        const int32_t rc = c_.spool->write(bytes.first(n));
        if (rc < 0) {
          error = rc;
          return 0;
        }
      } else {
        c_.out->insert(c_.out->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      }
      c_.room -= n;
    }
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  size_t fail(int32_t& error) {
    c_.stop_too_big();
    error = OWLERR_KEYDB_VALUETOOLONG;
    return 0;
  }
  Collector& c_;
  bool key_;
  PacketScan scan_;
};

int32_t report_nothing(UiContext*, int32_t, int32_t, std::span<const ArgDescriptor>) { return 0; }

// Key data is taken as it is; compressed data of the algorithms we have is opened and
// parsed up to kMaxImportNesting deep, deeper or other compressed data is skipped (and
// said to be); nothing else (encrypted, signed, literal data) is opened, so no pass
// phrase is ever asked. Inside compressed data what is not opened is passed to an output
// that counts it, so that all the inflation stays within the limit.
int32_t decide(UiContext* ctx, int32_t scope) {
  Collector& c = collector(ctx);
  if (c.too_big) return COMMIT_SKIP;
  if (scope == ANN_KEYDATA_BEGIN) return COMMIT_OPEN;
  if (scope == ANN_COMPRESSED_BEGIN) {
    try {
      if (c.algorithm != 1 && c.algorithm != 2) {
        c.skipped.push_back({ImportNotice::kUnknownCompression, c.current, c.algorithm});
        return COMMIT_SKIP;
      }
      if (c.compressed_depth > kMaxImportNesting) {
        c.skipped.push_back({ImportNotice::kTooDeep, c.current, c.compressed_depth});
        return COMMIT_SKIP;
      }
    } catch (const std::bad_alloc&) {
      return COMMIT_SKIP;
    }
    return COMMIT_NEST;
  }
  return c.compressed_depth > 0 ? COMMIT_PASS : COMMIT_SKIP;
}

int32_t open_output(UiContext* ctx, std::unique_ptr<PipeModule>* slot, int32_t mode, const char*) {
  if (slot == nullptr || *slot != nullptr) return OWLERR_BADPARAM;
  try {
    *slot = std::make_unique<CollectingOutput>(collector(ctx), mode == ANN_KEYDATA_BEGIN);
    return 0;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

int32_t request_input_refused(UiContext*, PipeModule*) { return OWLERR_UI_INVALID; }
int32_t check_nothing(UiContext*, const PacketListEntry*, std::span<const uint8_t>) { return 0; }
int32_t decrypt_never(UiContext*, const PacketListEntry*, uint8_t*, size_t*, UiTryKeyFn, void*) {
  return COMMIT_SKIP;
}

int32_t observe(UiContext* ctx, const void*, int32_t type, const uint8_t* data, size_t size) {
  Collector& c = collector(ctx);
  try {
    switch (type) {
      case ANN_BINARY_BEGIN:
        c.binary = true;
        break;
      case ANN_BINARY_END:
        c.binary = false;
        break;
      case ANN_ARMOR_BEGIN:
        if (c.binary) break;
        c.current = ++c.blocks;
        c.block_bytes.push_back(0);
        c.bad.push_back(0);
        if (c.taint_next) c.condemn(c.current, ANN_ARMOR_BADLINE);
        c.taint_next = false;
        break;
      case ANN_ARMOR_END:
        if (c.current != 0) c.last_closed = c.current;
        c.current = 0;
        break;
      case ANN_ARMOR_BADLINE:
      case ANN_ARMOR_LONGLINE:
      case ANN_ARMOR_AFTERSHORT:
      case ANN_ARMOR_BADCRCLINE:
      case ANN_ARMOR_CRCMISMATCH:
        // A damaged part reports inside its message when that message is open; otherwise
        // the report is held and follows the block it belongs to, or comes before the
        // block of a message whose first part is yet to come. In doubt, both go.
        if (c.current != 0) {
          c.condemn(c.current, type);
        } else {
          if (c.last_closed != 0) c.condemn(c.last_closed, type);
          c.taint_next = true;
        }
        break;
      case ANN_COMPRESSED_BEGIN:
        c.saw_compressed = true;
        if (c.compressed_depth == 0) {
          c.outer_block = c.current;
          c.outer_bytes = c.block_bytes[c.current];
        }
        ++c.compressed_depth;
        c.algorithm = size >= 1 ? data[0] : -1;
        break;
      case ANN_COMPRESSED_END:
        if (c.compressed_depth > 0) --c.compressed_depth;
        break;
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

constexpr UiCallbacks kImportCallbacks = {report_nothing, decide,        open_output, request_input_refused,
                                          check_nothing,  decrypt_never, observe};

// The input: a buffer, or a file read from its start in chunks of kChunk bytes.
struct PassInput {
  std::span<const uint8_t> bytes;
  ByteSource* file = nullptr;
};
constexpr size_t kChunk = size_t{1} << 16;
// Key data from this size on is spooled to a file when it may be.
constexpr size_t kSpoolFrom = size_t{1} << 20;

int32_t run_pass(const PassInput& input, const Env* env, Collector& c) {
  UiContext ctx;
  ctx.verbosity = 0;
  ctx.env = const_cast<Env*>(env);
  ctx.user = &c;
  // A file's chunk may hold secret keys: wiping storage.
  SecureBytes chunk;
  std::span<const uint8_t> piece = input.bytes;
  if (input.file != nullptr) {
    chunk.resize(kChunk);
    if (input.file->seek(0) != 0) return OWLERR_KEYIO_READING;
    piece = std::span<const uint8_t>(chunk.data(), input.file->read(chunk));
    if (input.file->error()) return OWLERR_KEYIO_READING;
  }
  std::unique_ptr<PipeModule> head;
  // A packet stream in the new format does not pass the armor parser's packet-data test
  // (it would be read as text): it goes to a message parser directly.
  const bool new_format = !piece.empty() && piece[0] >= 0xC0;
  if (new_format) {
    if (create_annotation_reader(&head, env, &kImportCallbacks, &ctx) == nullptr ||
        create_message_parser(&head, env) == nullptr) {
      return OWLERR_NOMEM;
    }
  } else if (create_armor_reader(&head, env, nullptr, &kImportCallbacks, &ctx) == nullptr) {
    return OWLERR_NOMEM;
  }
  int32_t error = 0;
  bool read_failed = false;
  for (;;) {
    if (!c.copying) {
      c.fed += piece.size();
      c.fed_crc = ring_crc32_update(c.fed_crc, piece);
    }
    (void)write_all(*head, piece, error);
    if (error != 0 || input.file == nullptr || piece.size() < chunk.size()) break;
    piece = std::span<const uint8_t>(chunk.data(), input.file->read(chunk));
    if (input.file->error()) {
      read_failed = true;
      break;
    }
    if (piece.empty()) break;
  }
  if (error == 0 && !read_failed) error = head->sizeAdvise(0);
  teardown(head);
  if (read_failed) return OWLERR_KEYIO_READING;
  // The limit ends the reading where it was hit: what came before counts. So does
  // damaged compressed data (the inflater's error, or what its output held).
  if (c.too_big) return 0;
  if (error != 0 && c.compressed_depth > 0 && !c.damaged_compression) {
    c.damaged_compression = true;
    c.cut();
    return 0;
  }
  return error;
}

// Both passes over input: the key data of the sound blocks into out, unless the first
// pass finds the file to be plain key packets with in_place (out then stays empty).
int32_t collect(const PassInput& input, const Env* env, const ImportDropNotice& dropped, SecureBytes& out,
                bool* in_place, std::string_view spool_dir = {}, std::unique_ptr<KeyFileSource>* spooled = nullptr) {
  // First pass: how much key data there is, and which armored blocks are damaged.
  Collector first;
  int32_t rc = run_pass(input, env, first);
  if (rc < 0) return rc;
  if (first.stopped()) {
    first.block_bytes[first.cut_block] = first.cut_bytes;
    for (unsigned b = first.cut_block + 1; b < first.block_bytes.size(); ++b) first.block_bytes[b] = 0;
  }
  size_t keep = 0;
  for (unsigned b = 0; b < first.block_bytes.size(); ++b) {
    if (first.dropped(b)) {
      if (dropped) dropped({ImportNotice::kDamagedBlock, b, first.bad[b]});
    } else {
      keep += first.block_bytes[b];
    }
  }
  if (dropped) {
    for (const ImportNotice& n : first.skipped) dropped(n);
    if (first.too_big) dropped({ImportNotice::kTooBig, first.cut_block, 0});
    if (first.damaged_compression) dropped({ImportNotice::kBadCompression, first.cut_block, 0});
  }
  if (keep == 0) return 0;
  // Every byte of the file came out as key data, unchanged (its size and CRC-32 the
  // same), outside armor and compression: the file itself is the key data.
  if (in_place != nullptr && input.file != nullptr && first.blocks == 0 && !first.saw_compressed &&
      !first.stopped() && first.skipped.empty() && keep == first.fed && first.key_bytes == first.fed &&
      first.key_crc == first.fed_crc) {
    *in_place = true;
    return 0;
  }
  // Second pass: the key data of the blocks kept. Much public key data goes to a spool
  // file beside the keyrings; the rest, or when the spool fails, into a buffer of that
  // size.
  if (spooled != nullptr && !spool_dir.empty() && !first.secrets && keep >= kSpoolFrom) {
    std::unique_ptr<KeySpool> spool = KeySpool::create(spool_dir);
    if (spool != nullptr) {
      Collector second;
      second.copying = true;
      second.spool = spool.get();
      second.room = keep;
      second.verdicts = &first.bad;
      if (run_pass(input, env, second) == 0 && spool->flush() == 0) {
        *spooled = spool->take();
        if (*spooled != nullptr) return 0;
      }
    }
  }
  out.reserve(keep);
  Collector second;
  second.copying = true;
  second.out = &out;
  second.room = keep;
  second.verdicts = &first.bad;
  rc = run_pass(input, env, second);
  return rc < 0 ? rc : 0;
}

}  // namespace

Result<SecureBytes> collect_key_data(std::span<const uint8_t> input, const Env* env,
                                     const ImportDropNotice& dropped) {
  using R = Result<SecureBytes>;
  if (env == nullptr) return R::failure(OWLERR_BADPARAM);
  try {
    SecureBytes out;
    const int32_t rc = collect(PassInput{input, nullptr}, env, dropped, out, nullptr);
    if (rc < 0) return R::failure(rc);
    return out;
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
}

Result<KeyFileData> collect_key_file_data(KeyFileSource& file, const Env* env, const ImportDropNotice& dropped,
                                          std::string_view spool_dir) {
  using R = Result<KeyFileData>;
  if (env == nullptr) return R::failure(OWLERR_BADPARAM);
  try {
    KeyFileData out;
    if (!file.regular()) {
      // A pipe or device is read forward once: whole, within kMaxImportFile.
      SecureBytes whole;
      SecureBytes chunk(kChunk);
      for (;;) {
        const size_t n = file.read(chunk);
        if (file.error()) return R::failure(OWLERR_KEYIO_READING);
        if (whole.size() + n > kMaxImportFile) return R::failure(OWLERR_KEYDB_VALUETOOLONG);
        whole.insert(whole.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < chunk.size()) break;
      }
      const int32_t rc = collect(PassInput{whole, nullptr}, env, dropped, out.bytes, nullptr);
      if (rc < 0) return R::failure(rc);
      return out;
    }
    const int32_t rc = collect(PassInput{{}, &file}, env, dropped, out.bytes, &out.in_place, spool_dir, &out.spooled);
    if (rc < 0) return R::failure(rc);
    // The passes read the same file: one another program wrote to meanwhile may have
    // given them different data (and what the first found decides what the second keeps).
    if (file.modified()) return R::failure(OWLERR_KEYDB_IOERROR);
    return out;
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
}

}  // namespace owl
