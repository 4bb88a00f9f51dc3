// The encryption tools as installed programs on a 1 GiB file: owle encrypts it with a
// pass phrase (compressed, as by default, and not; binary and armored), owlv decrypts the
// results into a file and from standard input to standard output. Each run is one child
// process; its peak resident memory (wait4's ru_maxrss) is the counter peak_rss_KiB, which
// must stay under 16 MiB whatever the size of the file. No reference pair: the figure is
// held to its target, not to another program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = size_t{1} << 30;
constexpr const char* kPhrase = "owlk bench\n";

/// A home with an empty keyring pair and the 1 GiB file of pseudo-random bytes, made once
/// and removed when the program ends.
class ToolHome {
 public:
  ToolHome() {
    char tmpl[] = "/tmp/owl-toolmem-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ / "pubring.pkr", std::ios::binary).flush();
    std::ofstream(dir_ / "secring.skr", std::ios::binary).flush();
    std::ofstream out(dir_ / "big.bin", std::ios::binary);
    std::vector<char> piece(size_t{1} << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kFileSize && out; done += piece.size()) {
      for (size_t i = 0; i < piece.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int k = 0; k < 8; ++k) piece[i + k] = static_cast<char>(x >> (8 * k));
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    ok_ = static_cast<bool>(out);
  }
  ~ToolHome() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

ToolHome& home() {
  static ToolHome h;
  return h;
}

struct Child {
  int status = -1;
  long peak_kib = 0;
};

/// Runs `program` in the home with `args`, the pass phrase (twice) on descriptor 3,
/// standard input from `input` (or /dev/null) and standard output to `output` (or
/// /dev/null).
Child run(const char* program, const std::vector<std::string>& args, const std::string& input = "",
          const std::string& output = "") {
  Child c;
  int phrase[2];
  if (pipe(phrase) != 0) return c;
  const std::string twice = std::string(kPhrase) + kPhrase;
  if (write(phrase[1], twice.data(), twice.size()) != static_cast<ssize_t>(twice.size())) return c;
  close(phrase[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    const fs::path& d = home().dir();
    const int in = open(input.empty() ? "/dev/null" : (d / input).c_str(), O_RDONLY);
    const int out = open(output.empty() ? "/dev/null" : (d / output).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || chdir(d.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    dup2(phrase[0], 3);
    setenv("HOME", d.c_str(), 1);
    setenv("OWLPATH", d.c_str(), 1);
    setsid();  // no terminal: the pass phrase comes from descriptor 3
    std::vector<std::string> all = {program, "+passphrasefd=3", "+batchmode=on", "+force=on"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  close(phrase[0]);
  int st = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &st, 0, &usage) == pid) {
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    c.peak_kib = usage.ru_maxrss;
  }
  return c;
}

void report(benchmark::State& state, const Child& c) {
  if (c.status != 0) state.SkipWithError(("the program ended with status " + std::to_string(c.status)).c_str());
  state.counters["peak_rss_KiB"] = static_cast<double>(c.peak_kib);
}

void tool_run(benchmark::State& state, const char* program, std::vector<std::string> args, std::string input,
              std::string output) {
  if (!home().ok()) {
    state.SkipWithError("no room for the 1 GiB file");
    return;
  }
  Child c;
  for (auto _ : state) c = run(program, args, input, output);
  report(state, c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Encryption first: the decryptions read what it wrote.
const int kRegistered = [] {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"owle_1GiB_file", OWLE_BINARY, {"-c", "-o", "big.owl", "big.bin"}, "", ""},
      {"owle_1GiB_file_uncompressed", OWLE_BINARY, {"+compress=off", "-c", "-o", "plain.owl", "big.bin"}, "", ""},
      {"owle_1GiB_file_armored", OWLE_BINARY, {"+compress=off", "-a", "-c", "-o", "plain.asc", "big.bin"}, "", ""},
      {"owlv_1GiB_file", OWLV_BINARY, {"-o", "out.bin", "big.owl"}, "", ""},
      {"owlv_1GiB_file_uncompressed", OWLV_BINARY, {"-o", "out.bin", "plain.owl"}, "", ""},
      {"owlv_1GiB_file_armored", OWLV_BINARY, {"-o", "out.bin", "plain.asc"}, "", ""},
      {"owlv_1GiB_stdin_to_stdout", OWLV_BINARY, {}, "plain.owl", "out.bin"},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name, tool_run, c.program, c.args, c.input, c.output)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return 0;
}();

}  // namespace
