// Inflation Module over arbitrary bytes: every input ends in output or one of the
// inflater's error values, never a crash or a hang, and the result does not depend on how
// the input is cut into writes or how much the tail takes per write. With the top bit of
// the first byte set, the rest is compressed by a Deflation Module first and must come
// back unchanged.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "pipeline/deflate.h"
#include "pipeline/inflate.h"
#include "pipeline/inflater.h"
#include "pipeline/pipe_module.h"

namespace {

// Keeps what it is given, taking per write the next of four limits in turn.
class Trickle final : public owl::PipeModule {
 public:
  Trickle(std::vector<uint8_t>& out, size_t limit)
      : PipeModule(0, "trickle"), out_(out), limits_{limit, 1, 3 * limit + 2, SIZE_MAX} {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    std::span<const uint8_t> taken = bytes.first(std::min(bytes.size(), limits_[turn_++ % limits_.size()]));
    out_.insert(out_.end(), taken.begin(), taken.end());
    return taken.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(owl::PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  std::vector<uint8_t>& out_;
  std::array<size_t, 4> limits_;
  size_t turn_ = 0;
};

struct Result {
  std::vector<uint8_t> out;
  int32_t status = 0;
};

Result inflate(std::span<const uint8_t> in, size_t piece, size_t per_write) {
  Result r;
  std::unique_ptr<owl::PipeModule> head = std::make_unique<Trickle>(r.out, per_write);
  if (owl::create_inflate(&head) == nullptr) std::abort();
  size_t done = 0;
  int stalls = 0;
  while (done < in.size() && r.status == 0) {
    size_t n = head->write(in.subspan(done, std::min(piece, in.size() - done)), r.status);
    done += n;
    stalls = n == 0 ? stalls + 1 : 0;
    if (stalls > 2 && r.status == 0) std::abort();  // no progress without an error
  }
  if (r.status == 0) r.status = head->sizeAdvise(0);
  return r;
}

std::vector<uint8_t> deflate(std::span<const uint8_t> in, int level, size_t piece) {
  std::vector<uint8_t> out;
  std::unique_ptr<owl::PipeModule> head = std::make_unique<Trickle>(out, SIZE_MAX);
  if (owl::create_deflate(&head, level) == nullptr) std::abort();
  for (size_t done = 0; done < in.size(); done += piece) {
    int32_t e = 0;
    size_t n = std::min(piece, in.size() - done);
    if (head->write(in.subspan(done, n), e) != n || e != 0) std::abort();
  }
  if (head->sizeAdvise(0) != 0) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t piece = size_t{data[1]} * 37 + 1;
  const size_t per_write = size_t{data[2]} * 131 + 1;
  std::span<const uint8_t> body(data + 3, size - 3);

  if (data[0] & 0x80) {
    std::vector<uint8_t> packed = deflate(body, data[0] % 9 + 1, piece);
    Result back = inflate(packed, per_write, piece);
    if (back.status != 0 || back.out != std::vector<uint8_t>(body.begin(), body.end())) std::abort();
    return 0;
  }
  Result whole = inflate(body, SIZE_MAX, SIZE_MAX);
  if (whole.status != 0 && whole.status != owl::kInflateBadData && whole.status != owl::kInflateTruncated &&
      whole.status != owl::kInflateTrailing)
    std::abort();
  Result cut = inflate(body, piece, per_write);
  if (cut.status != whole.status || cut.out != whole.out) std::abort();
  return 0;
}
