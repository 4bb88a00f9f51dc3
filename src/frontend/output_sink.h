// Where owle, owls and owlv write: standard output, or a new file beside the target that
// takes the target's name once the run is through, so that a file of that name is never
// half written and is replaced only after the question owlk -x asks (force skips it,
// batchmode declines). A target that is a device or a pipe (also through a symbolic link,
// as /dev/stdout) is written in place, as owlk -x writes it: there is no file to keep, and
// a rename would put a plain file where the device was.
// What is written is gathered in a 64 KiB buffer (wiped after each write-out: it holds
// plaintext) and written out when it fills and at finish() or discard().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "env/errors.h"
#include "env/secure_mem.h"
#include "pipeline/pipe_module.h"

namespace owl {

class OutputSink {
 public:
  /// tool names the program in messages; label starts the line that names the file
  /// written ("Plaintext filename").
  OutputSink(const char* tool, const char* label) : tool_(tool), label_(label) {}
  ~OutputSink() { discard(); }
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  void to_stdout() { stdout_ = true; }
  /// The settings the overwrite question follows (force, batchmode); the global Env
  /// when none is given.
  void set_env(const Env* env) { env_ = env; }
  void set_target(std::string target) { target_ = std::move(target); }
  const std::string& target() const { return target_; }
  bool wrote() const { return wrote_; }
  int32_t error() const { return error_; }

  /// Writes bytes (the new file is made at the first write, after the overwrite question
  /// when a file has the target's name). 0 or the error, which stays.
  int32_t write(std::span<const uint8_t> bytes);
  /// Gives up what was written to a new file. On standard output or a device, what the
  /// buffer holds goes out (the data before it is out already).
  void discard();
  /// Names the new file: 0 or a failure, when the new file is removed (OWLERR_INTERRUPTED
  /// when an interrupt or termination is pending by then). Nothing to do for
  /// standard output or when nothing was written, unless always_create makes an empty
  /// file. The buffer is written out first (also on standard output), and a failure to do
  /// so is the result.
  int32_t finish(const Env* env, bool always_create = false);

 private:
  static constexpr size_t kBufferSize = 65536;

  int32_t open();
  /// Writes `bytes` to the descriptor: 0 or the error, which stays.
  int32_t write_out(std::span<const uint8_t> bytes);
  /// Writes out and wipes what the buffer holds.
  int32_t drain();

  const char* tool_;
  const char* label_;
  int fd_ = -1;
  bool stdout_ = false;
  bool in_place_ = false;  // fd_ is the target itself (a device or a pipe)
  bool asked_ = false;     // the overwrite question was settled
  const Env* env_ = nullptr;
  std::string target_;
  std::string temporary_;
  bool wrote_ = false;
  int32_t error_ = 0;
  SecureBytes buffer_;
  size_t held_ = 0;  // bytes of buffer_ not yet written out
};

/// Whether reads of fd may wait for data (a pipe or a terminal rather than a file).
bool input_waits(int fd);
/// Poll step of read_input_piece while input that waits gives nothing (milliseconds).
inline constexpr int kInputPollMs = 200;
/// Reads the next piece of the input fd into `into` (*got bytes, 0 at its end): 0,
/// OWLERR_INTERRUPTED when an interrupt or termination is pending (looked at before each
/// read, and while input that waits gives nothing, every kInputPollMs), or
/// OWLERR_FILE_OPFAIL when it cannot be read. The caller gives up its output and leaves
/// through check_interrupt on OWLERR_INTERRUPTED.
[[nodiscard]] int32_t read_input_piece(int fd, bool waits, std::span<uint8_t> into, size_t* got);

/// The end of a chain that writes into a sink it does not own.
class SinkWriter final : public PipeModule {
 public:
  explicit SinkWriter(OutputSink* sink) : PipeModule(0x0E7A5EE5, "output sink"), sink_(sink) {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = sink_->write(bytes);
    return error == 0 ? bytes.size() : 0;
  }
  int32_t flush() override { return 0; }
  int32_t annotate(PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return sink_->error(); }

 private:
  OutputSink* sink_;
};

/// The catalogue messages with which a tool says what is wrong with an input file: it
/// cannot be opened (file name, the system's reason), it is not a regular file (name),
/// it could not be read to its end (name).
struct InputMessages {
  const char* cannot_open;
  const char* not_regular;
  const char* cannot_read;
};

/// One input file of owle or owls: "-" is standard input, else a regular file opened to
/// read, named in the literal packet by its base name and modification time.
struct ToolInput {
  int fd = -1;
  bool from_stdin = false;
  std::string literal_name;
  uint32_t literal_time = 0;  // the file's modification time, now for standard input

  ToolInput() = default;
  ToolInput(const ToolInput&) = delete;
  ToolInput& operator=(const ToolInput&) = delete;
  ~ToolInput() { close(); }
  void close();
};

/// Opens file as a tool's input. 0, or (said with the tool's messages) the status of a
/// file that is missing or not regular (OWLERR_NO_FILE) or may not be read
/// (OWLERR_FILE_PERMISSIONS).
[[nodiscard]] int32_t open_tool_input(const char* file, const InputMessages& says, ToolInput& in);

/// Ends one input's run into sink: rc is what the run gave. A run that went through names
/// its output (an empty one too); any other gives the output up and says the failure
/// unless it was said (an input that could not be read to its end is said here). The
/// result is the run's status; OWLERR_INTERRUPTED means the tool leaves at once.
[[nodiscard]] int32_t end_tool_output(int32_t rc, OutputSink& sink, const Env* env, const char* file,
                                      const ToolInput& in, const InputMessages& says);

/// owle's and owls' run over their inputs: each file ("-" standard input) into an output
/// of its own (standard output for "-" and for -o -, args.output when named, else the
/// file's name with extension), through run(input, sink), which gives the run's result.
/// Every file is tried and the first failure is the status; an interrupt ends the loop
/// at once with OWLERR_INTERRUPTED.
template <typename Run>
int32_t run_tool_inputs(const std::vector<const char*>& files, const char* tool, const char* output,
                        bool output_stdout, const char* extension, const Env* env,
                        const InputMessages& says, Run&& run) {
  int32_t first_failure = 0;
  for (const char* file : files) {
    OutputSink sink(tool, "Output file");
    sink.set_env(env);
    if (output != nullptr) {
      sink.set_target(output);
    } else if (output_stdout || std::string_view(file) == "-") {
      sink.to_stdout();
    } else {
      sink.set_target(std::string(file) + extension);
    }
    ToolInput in;
    int32_t rc = open_tool_input(file, says, in);
    if (rc == 0) rc = end_tool_output(run(in, sink), sink, env, file, in, says);
    if (rc == OWLERR_INTERRUPTED) return rc;
    if (rc != 0 && first_failure == 0) first_failure = rc;
  }
  return first_failure;
}

}  // namespace owl
