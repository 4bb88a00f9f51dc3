// Text Filter against a plain reference conversion, with the input offered in pieces and
// a tail that takes only a few bytes per write: every split of the work must give the
// same output as converting the whole text at once.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "env/charmap.h"
#include "pipeline/pipe_module.h"
#include "pipeline/text_filter.h"

namespace {

class Collect final : public owl::PipeModule {
 public:
  Collect(std::vector<uint8_t>& out, size_t per_write) : PipeModule(0, "collect"), out_(out), per_write_(per_write) {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    size_t n = bytes.size() < per_write_ ? bytes.size() : per_write_;
    out_.insert(out_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  int32_t flush() override { return 0; }
  int32_t annotate(owl::PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  std::vector<uint8_t>& out_;
  size_t per_write_;
};

std::vector<uint8_t> reference(std::span<const uint8_t> in, const owl::CharMap& map, bool strip, int mode) {
  std::vector<uint8_t> out;
  size_t held = 0;
  bool after_cr = false;
  for (uint8_t b : in) {
    bool line_end = b == '\r' || b == '\n';
    if (b == '\n' && after_cr) {
      after_cr = false;
    } else if (line_end && mode != 0) {
      held = 0;
      if (mode & 2) out.push_back('\r');
      if (mode & 1) out.push_back('\n');
      after_cr = b == '\r';
    } else if (b == ' ' && strip) {
      ++held;
      after_cr = false;
    } else {
      if (line_end) held = 0;
      out.insert(out.end(), held, ' ');
      held = 0;
      out.push_back(map[b]);
      after_cr = false;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool strip = data[0] & 1;
  const int mode = (data[0] >> 1) & 3;
  std::span<const owl::CharsetDesc> table = owl::charset_table();
  const owl::CharsetDesc& charset = table[(data[0] >> 3) % table.size()];
  const owl::CharMap& map = (data[0] & 0x80) ? *charset.incoming : *charset.outgoing;
  const size_t piece = size_t{data[1]} * 97 + 1;   // 1 to 24736 bytes per write
  const size_t per_write = size_t{data[2]} * 131 + 1;
  std::span<const uint8_t> text(data + 3, size - 3);

  std::vector<uint8_t> out;
  std::unique_ptr<owl::PipeModule> head = std::make_unique<Collect>(out, per_write);
  if (owl::create_text_filter(&head, map, strip, mode) == nullptr) return 0;
  size_t done = 0;
  int stalls = 0;
  while (done < text.size()) {
    int32_t error = 0;
    size_t n = head->write(text.subspan(done, std::min(piece, text.size() - done)), error);
    if (error != 0) std::abort();
    done += n;
    // The tail always takes something, so the filter must always make progress.
    stalls = n == 0 ? stalls + 1 : 0;
    if (stalls > 2) std::abort();
  }
  if (head->sizeAdvise(0) != 0) std::abort();
  if (out != reference(text, map, strip, mode)) std::abort();
  return 0;
}
