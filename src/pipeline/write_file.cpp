/*
 * Ends a pipeline by handing its bytes to a file object and deciding when that file is finished.
 * Borrowed and owned files are written through the same pointer; ownership only decides whether
 * finishing also closes the file. End of data, a switch to a named file and destruction all go
 * through the same finishing step. Once it has succeeded, writes fail with OWLERR_NO_FILE until a
 * name annotation opens another file.
 */
#include "pipeline/write_file.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "env/fileref.h"
#include "pipeline/annotation.h"
#include "pipeline/disk_file.h"

namespace owl {

namespace {

class WriteFile final : public PipeModule {
 public:
  WriteFile(OwlFile* borrowed, std::unique_ptr<OwlFile> owned)
      : PipeModule(kMagicWriteFile, "Write file"), owned_(std::move(owned)) {
    file_ = owned_ ? owned_.get() : borrowed;
  }

  // The result is lost here, so a caller that needs it must send the end of data first.
  ~WriteFile() override { (void)finish(); }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (file_ == nullptr) {
      error = OWLERR_NO_FILE;
      return 0;
    }
    size_t n = file_->write(bytes);
    // Nothing written: a failure when the file has an error latched; otherwise the
    // producer simply offers the bytes again.
    if (n == 0 && !bytes.empty() && file_->error() != nullptr) {
      error = OWLERR_FILE_OPFAIL;
      // The error has been reported, so it is cleared; otherwise a later write that merely takes
      // nothing would be reported as failed too.
      file_->clear_error();
    }
    return n;
  }

  int32_t flush() override { return file_ != nullptr ? file_->flush() : 0; }

  int32_t annotate(PipeModule*, int type, std::span<const uint8_t> data) override {
    if (type == ANN_OUTPUT_NAME) return switch_output(data);
    depth_.count(type);
    return 0;
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    // A zero inside an open scope leaves the file open for the data that follows.
    if (bytes != 0 || depth_.open()) return 0;
    return finish();
  }

 private:
  // Flushes the current file and, if owned, closes it. The module has no current file
  // afterwards unless closing failed.
  int32_t finish() {
    // Makes a repeated call harmless, such as teardown after the end of data.
    if (file_ == nullptr) return 0;
    int32_t result = file_->flush();
    // An owned file is closed even if the flush failed; a close error then replaces the flush
    // error.
    if (owned_) {
      int32_t closed = close_file(owned_);
      if (closed != 0) return closed;
    }
    file_ = nullptr;
    return result;
  }

  int32_t switch_output(std::span<const uint8_t> data) {
    // An error from the old file ends the switch before the new name is used, so the named file is
    // not created or truncated.
    int32_t result = finish();
    if (result != 0) return result;

    size_t length = std::min(data.size(), kOutputNameMax);
    // The name ends at its first zero byte or at the limit: "a.txt" followed by a zero and more
    // bytes gives length 5. An empty name fails only after the old file has been finished.
    length = static_cast<size_t>(std::find(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length), 0) - data.begin());
    if (length == 0) return OWLERR_NO_FILE;
    FileRefPtr ref = fileref_from_path(std::string_view(reinterpret_cast<const char*>(data.data()), length));
    if (!ref) return OWLERR_NOMEM;
    int32_t error = 0;
    std::FILE* stream = fileref_open(*ref, kFileModeWrite, error);  // binary, truncated or created
    if (stream == nullptr) return OWLERR_NO_FILE;
    owned_ = open_disk_file_write(stream);
    if (!owned_) return OWLERR_NOMEM;
    file_ = owned_.get();
    return 0;
  }

  // Does not own: it points to the borrowed file or to the one in `owned_`.
  OwlFile* file_ = nullptr;
  std::unique_ptr<OwlFile> owned_;
  ScopeDepth depth_;
};

}  // namespace

PipeModule* create_write_file(PipeSlot slot, std::unique_ptr<OwlFile> file) {
  return install_end<WriteFile>(slot, nullptr, std::move(file));
}

PipeModule* create_write_file(PipeSlot slot, OwlFile* file) {
  return install_end<WriteFile>(slot, file, std::unique_ptr<OwlFile>());
}

}  // namespace owl
