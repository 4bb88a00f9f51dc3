// File Read source: pumps an OwlFile into a pipeline.
//
// run() advises the head of the file's length when it is known, sends ANN_FILEREAD_BEGIN,
// advises the length once more, writes the file in pieces of up to 16384 bytes, then
// advises end of data and sends ANN_FILEREAD_END. A file that turns out shorter or longer
// than its length fails with OWLERR_SIZEADVISE after all its data has been passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "env/secure_mem.h"
#include "pipeline/owl_file.h"
#include "pipeline/pipe_module.h"

namespace owl {

/// Called after each write with the bytes passed so far and the file's length (-1 when
/// not known); a nonzero result ends the run with that result.
using FileReadProgress = std::function<int32_t(uint64_t done, int64_t total)>;

class FileReadSource {
 public:
  static constexpr size_t kBufferSize = 16384;

  /// A source over a file that stays the caller's. Returns nullptr when memory runs out.
  static std::unique_ptr<FileReadSource> create(OwlFile& file);
  /// A source that closes the file when it is released. Returns nullptr when memory runs
  /// out (the file is released then).
  static std::unique_ptr<FileReadSource> create(std::unique_ptr<OwlFile> file);

  /// Release: closes the file if the source owns it.
  ~FileReadSource();
  FileReadSource(const FileReadSource&) = delete;
  FileReadSource& operator=(const FileReadSource&) = delete;

  void set_progress(FileReadProgress progress) { progress_ = std::move(progress); }

  /// Reads the whole file into the pipeline headed by `head`. Returns 0 or the first
  /// error (of the head, of the progress callback, of reading, or OWLERR_SIZEADVISE).
  [[nodiscard]] int32_t run(PipeModule& head);

 private:
  FileReadSource(OwlFile& file, std::unique_ptr<OwlFile> owned);

  OwlFile& file_;
  std::unique_ptr<OwlFile> owned_;
  int64_t length_;  // -1 when not known
  FileReadProgress progress_;
  SecureBytes buffer_;
};

}  // namespace owl
