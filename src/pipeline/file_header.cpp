/*
 * Sends data on to the tail unchanged, except that the first non-empty write may put a marker
 * packet in front. Progress through the marker is kept between calls, so a tail that takes it in
 * pieces still gets it once, ahead of the data.
 */
#include "pipeline/file_header.h"

#include <array>

namespace owl {

namespace {

constexpr std::array<uint8_t, 5> kMarkerPacket = {0xA8, 0x03, 0x50, 0x47, 0x50};

bool wants_marker(uint8_t first) {
  // The low six bits hold the tag: 0xCB gives 11 and gets a marker, 0xD2 gives 18 and gets none.
  if (first < 0xC0) return false;
  unsigned tag = first & 0x3F;
  return (tag >= 1 && tag <= 9) || tag == 11 || tag == 14;
}

class FileHeaderModule final : public FilterModule {
 public:
  FileHeaderModule() : FilterModule(kMagicFileHeader, "File Header Module") {}

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    if (!tail_) {
      error = kNoTail;
      return 0;
    }
    if (bytes.empty()) return 0;
    if (!started_) {
      if (wants_marker(bytes[0])) {
        std::span<const uint8_t> rest(kMarkerPacket.data() + marker_sent_, kMarkerPacket.size() - marker_sent_);
        marker_sent_ += tail_->write(rest, error);
        // Returning 0 leaves the caller's bytes unaccepted, to be offered again: if the tail took
        // 2 marker bytes, the next call sends the other 3.
        if (error != 0 || marker_sent_ < kMarkerPacket.size()) return 0;
      }
      started_ = true;
    }
    return tail_->write(bytes, error);
  }
  int32_t flush() override { return tail_ ? tail_->flush() : kNoTail; }
  int32_t annotate(PipeModule* origin, int type, std::span<const uint8_t> data) override {
    return tail_ ? tail_->annotate(origin, type, data) : kNoTail;
  }
  int32_t sizeAdvise(uint64_t bytes) override {
    if (!tail_) return kNoTail;
    // End of data always goes on: a stream with nothing in it still ends downstream.
    return started_ || bytes == 0 ? tail_->sizeAdvise(bytes) : 0;
  }

 private:
  bool started_ = false;
  size_t marker_sent_ = 0;
};

}  // namespace

PipeSlot create_file_header(PipeSlot slot) { return install_filter<FileHeaderModule>(slot); }

}  // namespace owl
