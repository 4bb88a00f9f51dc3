#include "pipeline/join.h"

#include <algorithm>
#include <new>
#include <vector>

#include "pipeline/annotation.h"

namespace owl {

namespace {

struct JoinInputState {
  std::unique_ptr<Fifo> fifo;
  uint64_t expected = 0;  // bytes still to pass to the output, fifo included (when known)
  bool known = false;
  bool ended = false;
  bool torn_down = false;
};

// The state shared by all inputs of one join; it lives until the last input is gone.
struct JoinCore {
  explicit JoinCore(const FifoDesc& desc) : fifo_desc(desc) {}
  // Tear down the output first, then release the fifos.
  ~JoinCore() { output.reset(); }

  const FifoDesc& fifo_desc;
  std::vector<JoinInputState> inputs;
  size_t active = 0;
  std::unique_ptr<PipeModule> output;
  bool sum_advised = false;
  bool end_advised = false;

  /// Writes the active input's fifo to the output until it is empty, the output reports an
  /// error or holds back; an ended and drained input hands over to the next.
  int32_t drain() {
    if (!output) return OWLERR_BADPARAM;
    for (;;) {
      JoinInputState& in = inputs[active];
      while (in.fifo->size() > 0) {
        std::span<const uint8_t> run = in.fifo->peek();
        int32_t error = 0;
        size_t n = output->write(run, error);
        n = std::min(n, run.size());
        in.fifo->consume(n);
        if (in.known) in.expected -= std::min<uint64_t>(n, in.expected);
        if (error != 0) return error;
        if (n == 0) return 0;  // the output holds back; try again later
      }
      if (in.ended && active + 1 < inputs.size()) {
        ++active;
        continue;
      }
      return 0;
    }
  }

  /// Drains until the active input holds nothing, as a flush must not overtake bytes. An
  /// output that takes nothing kMaxStalls times in a row fails with OWLERR_GENERIC.
  int32_t drain_all() {
    return drain_fully([this] { return drain(); }, [this] { return inputs[active].fifo->size(); });
  }

  bool all_known() const {
    return std::all_of(inputs.begin(), inputs.end(), [](const JoinInputState& s) { return s.known; });
  }
  bool all_done() const {
    return std::all_of(inputs.begin(), inputs.end(),
                       [](const JoinInputState& s) { return s.ended && s.fifo->size() == 0; });
  }
  /// Advises the output end of data, once, when every input has ended and drained.
  int32_t advise_end_if_done() {
    if (end_advised || !all_done()) return 0;
    end_advised = true;
    return output->sizeAdvise(0);
  }
  uint64_t expected_sum() const {
    uint64_t sum = 0;
    for (const JoinInputState& s : inputs) sum += s.expected;
    return sum;
  }
};

class JoinInput final : public PipeModule {
 public:
  JoinInput(std::shared_ptr<JoinCore> core, size_t index)
      : PipeModule(kMagicJoin, index == 0 ? "Join Module" : "Join Module Appendage"),
        core_(std::move(core)),
        index_(index) {}

  ~JoinInput() override {
    // The core, and with it the output, goes when the last input does.
    core_->inputs[index_].torn_down = true;
  }

  JoinCore& core() { return *core_; }
  const std::shared_ptr<JoinCore>& shared_core() const { return core_; }

  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    JoinCore& core = *core_;
    JoinInputState& in = core.inputs[index_];

    // Never take more than was promised: the promise is what the output was told.
    size_t room = bytes.size();
    if (in.known) {
      uint64_t left = in.expected - std::min<uint64_t>(in.expected, in.fifo->size());
      if (left < room) {
        room = static_cast<size_t>(left);
        error = OWLERR_SIZEADVISE;
      }
    }
    std::span<const uint8_t> take = bytes.first(room);

    if (core.active != index_) return in.fifo->write(take);

    int32_t e = core.drain();
    if (e != 0) {
      error = e;
      return 0;
    }
    if (in.fifo->size() > 0) return 0;  // the output holds back; keep the order
    if (take.empty()) return 0;
    int32_t out_error = 0;
    size_t n = std::min(core.output->write(take, out_error), take.size());
    if (in.known) in.expected -= std::min<uint64_t>(n, in.expected);
    if (out_error != 0) error = out_error;
    return n;
  }

  int32_t flush() override {
    JoinCore& core = *core_;
    if (core.active != index_) return 0;
    int32_t e = core.drain_all();
    if (e != 0) return e;
    // Every input ended while the output held back: the end of data is due now.
    if ((e = core.advise_end_if_done()) != 0) return e;
    return core.output->flush();
  }

  int32_t annotate(PipeModule*, int type, std::span<const uint8_t>) override {
    switch (type) {
      case ANN_BINARY_BEGIN:
      case ANN_BINARY_END:
      case ANN_FILEREAD_BEGIN:
      case ANN_FILEREAD_END:
        return 0;
      default:
        return OWLERR_JOIN_BADANN;
    }
  }

  int32_t sizeAdvise(uint64_t bytes) override {
    JoinCore& core = *core_;
    JoinInputState& in = core.inputs[index_];
    uint64_t held = in.fifo->size();
    if (!in.known) {
      in.expected = bytes + held;
      in.known = true;
    } else if (in.expected < held || in.expected - held != bytes) {
      return OWLERR_SIZEADVISE;
    }
    if (bytes == 0) in.ended = true;
    if (!core.output) return OWLERR_BADPARAM;

    // One advice of the whole length, once every input has promised its size.
    if (!core.sum_advised && core.all_known()) {
      core.sum_advised = true;
      uint64_t sum = core.expected_sum();
      if (sum > 0) {
        int32_t e = core.output->sizeAdvise(sum);
        if (e != 0) return e;
      }
    }
    if (core.active == index_) {
      int32_t e = core.drain();
      if (e != 0) return e;
    }
    return core.advise_end_if_done();
  }

 private:
  std::shared_ptr<JoinCore> core_;
  size_t index_;
};

// Adds an input record to the core and creates its module. Throws std::bad_alloc.
std::unique_ptr<JoinInput> add_input(const std::shared_ptr<JoinCore>& core) {
  JoinInputState state;
  state.fifo = core->fifo_desc.create();
  if (!state.fifo) throw std::bad_alloc();
  core->inputs.push_back(std::move(state));
  try {
    auto input = std::make_unique<JoinInput>(core, core->inputs.size() - 1);
    // A new input is not yet known: the sum has to be advised again once it is.
    core->sum_advised = false;
    return input;
  } catch (...) {
    core->inputs.pop_back();
    throw;
  }
}

}  // namespace

PipeSlot create_join(PipeSlot slot, const FifoDesc* fifo) {
  if (slot == nullptr) return nullptr;
  try {
    auto core = std::make_shared<JoinCore>(fifo_desc_or_default(fifo));
    core->inputs.reserve(2);
    std::unique_ptr<JoinInput> first = add_input(core);
    core->output = std::move(*slot);
    *slot = std::move(first);
    return &core->output;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<PipeModule> join_append(PipeModule& input) {
  if (input.magic() != kMagicJoin) return nullptr;
  auto* join_input = dynamic_cast<JoinInput*>(&input);
  if (join_input == nullptr) return nullptr;
  try {
    return add_input(join_input->shared_core());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace owl
