// Whole runs of the installed command on large inputs, the way a user meets them: a key
// flooded with 100,000 certifications or 100,000 user IDs (import, then listings and a
// check), and synthetic keyrings of 20,000 and 100,000 keys (opening, commands on one key,
// a change of one key with its commit, the check of every signature). Each case runs the
// owlk binary of this build with a home of its own, its output thrown away; the figure
// is the wall time of the run, the start-up of the process included. There is no
// reference implementation to pair them with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_keyring.h"
#include "env/env.h"
#include "keydb/byte_source.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"
#include "keydb/trust.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path dir;
  ~Home() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

fs::path make_dir(const char* what) {
  std::string tmpl = std::string("/tmp/owl-scale-") + what + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

bool write_bytes(const fs::path& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs owlk with args in home (OWLPATH), standard input from /dev/null (or from the file
// answers, for a command that asks) and output thrown away; the exit status, or -1 when it
// could not run.
// The peak resident set (VmHWM) of a running process in MB, 0 when it cannot be read.
double peak_resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024 / 1e6;
  }
  return 0;
}

int run_owlk(const fs::path& home, const std::vector<std::string>& args, const char* threads = nullptr,
             const char* answers = nullptr, double* peak_mb = nullptr) {
  std::vector<std::string> env_text = {"OWLPATH=" + home.string(), "HOME=" + home.string(), "TZ=UTC",
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {OWLK_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text.push_back("--batchmode");
  if (threads != nullptr) argv_text.push_back(std::string("+threads=") + threads);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, answers != nullptr ? answers : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, OWLK_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (peak_mb != nullptr) {
    // The child's own peak: its rusage would count the memory of this process, whose
    // address space it shares until it runs owlk. VmHWM only grows, so the last look
    // before the exit is the peak but for the last few milliseconds.
    *peak_mb = 0;
    siginfo_t info{};
    for (;;) {
      *peak_mb = std::max(*peak_mb, peak_resident_mb(pid));
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- A flooded key.

struct FloodCase {
  fs::path dir, key_file;
  size_t certifications = 0;
  ~FloodCase() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const FloodCase& flood_case(bool user_ids) {
  static std::map<bool, FloodCase> cases;
  auto [it, fresh] = cases.try_emplace(user_ids);
  if (fresh) {
    FloodCase& c = it->second;
    const owl::bench::SyntheticRing key =
        user_ids ? owl::bench::make_flooded_key(0, 100000) : owl::bench::make_flooded_key(100000, 0);
    c.certifications = key.certifications;
    c.dir = make_dir("flood");
    c.key_file = c.dir / "flooded.pgp";
    if (c.dir.empty() || !write_bytes(c.key_file, key.bytes)) c.key_file.clear();
  }
  return it->second;
}

void import_flooded(benchmark::State& state, bool user_ids) {
  const FloodCase& c = flood_case(user_ids);
  if (c.key_file.empty()) return state.SkipWithError("cannot write the key file");
  for (auto _ : state) {
    state.PauseTiming();
    Home home{make_dir("home")};
    state.ResumeTiming();
    if (run_owlk(home.dir, {"-a", c.key_file.string()}) != 0) return state.SkipWithError("owlk -a failed");
    state.PauseTiming();
    home = Home{};
    state.ResumeTiming();
  }
  state.counters["certifications"] = static_cast<double>(c.certifications);
}

// A command on the keyring that holds the flooded key: imported once, or with cold, the
// key's packets laid as the keyring before each run (nothing checked yet).
void command_on_flooded(benchmark::State& state, bool user_ids, std::vector<std::string> args, bool cold) {
  const FloodCase& c = flood_case(user_ids);
  if (c.key_file.empty()) return state.SkipWithError("cannot write the key file");
  Home home{make_dir("home")};
  const std::vector<uint8_t> packets = read_bytes(c.key_file);
  if (!cold && run_owlk(home.dir, {"-a", c.key_file.string()}) != 0) return state.SkipWithError("owlk -a failed");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      const bool laid = write_bytes(home.dir / "pubring.pkr", packets);
      state.ResumeTiming();
      if (!laid) return state.SkipWithError("cannot lay the keyring");
    }
    const int rc = run_owlk(home.dir, args);
    if (rc != 0 && rc != 1) return state.SkipWithError(("the command ended with status " + std::to_string(rc)).c_str());
  }
}

// ---- A key file of synthetic keys (no trust packets) imported into an empty home: the
// time of owlk -a, and its peak memory (the child's maximum resident set) against the
// keyring it writes.

struct KeyFileCase {
  fs::path dir, key_file;
  size_t keys = 0;
  double megabytes = 0;
  ~KeyFileCase() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const KeyFileCase& key_file_case(size_t keys, bool armor) {
  static std::map<std::pair<size_t, bool>, KeyFileCase> cases;
  auto [it, fresh] = cases.try_emplace({keys, armor});
  if (fresh) {
    KeyFileCase& c = it->second;
    owl::bench::SyntheticRing ring = owl::bench::make_synthetic_ring(keys, false);
    if (armor) ring.bytes = owl::bench::armored_block(ring.bytes);
    c.keys = ring.keys;
    c.megabytes = static_cast<double>(ring.bytes.size()) / 1e6;
    c.dir = make_dir("keyfile");
    c.key_file = c.dir / (armor ? "keys.asc" : "keys.pgp");
    if (c.dir.empty() || ring.bytes.empty() || !write_bytes(c.key_file, ring.bytes)) c.key_file.clear();
  }
  return it->second;
}

// A key file of any size is read: the armored one of 100,000 keys is over 100 MB. Every
// key reaches the keyring (its keys are counted after the run).
void import_key_file(benchmark::State& state, size_t keys, bool armor) {
  const KeyFileCase& c = key_file_case(keys, armor);
  if (c.key_file.empty()) return state.SkipWithError("cannot write the key file");
  double peak_mb = 0, keyring_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Home home{make_dir("home")};
    state.ResumeTiming();
    double peak = 0;
    if (run_owlk(home.dir, {"-a", c.key_file.string()}, nullptr, nullptr, &peak) != 0) {
      return state.SkipWithError("owlk -a failed");
    }
    state.PauseTiming();
    peak_mb = std::max(peak_mb, peak);
    std::error_code ec;
    keyring_mb = static_cast<double>(fs::file_size(home.dir / "pubring.pkr", ec)) / 1e6;
    home = Home{};
    state.ResumeTiming();
  }
  {
    Home home{make_dir("home")};
    if (run_owlk(home.dir, {"-a", c.key_file.string()}) != 0) return state.SkipWithError("owlk -a failed");
    const std::vector<uint8_t> ring = read_bytes(home.dir / "pubring.pkr");
    owl::RingPool pool;
    owl::MemoryByteSource src(ring);
    int32_t rc = 1;
    owl::RingFile* f = owl::open_ring_file(pool, &src, true, &rc);
    size_t found = 0;
    for (owl::RingKey* k = pool.keys(); f != nullptr && k != nullptr; k = owl::as_key(k->next)) found += f->is_member(k);
    if (found != c.keys) return state.SkipWithError("not every key was added");
  }
  state.counters["keys"] = static_cast<double>(c.keys);
  state.counters["key_file_MB"] = c.megabytes;
  state.counters["keyring_MB"] = keyring_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["peak_per_keyring"] = keyring_mb > 0 ? peak_mb / keyring_mb : 0;
}

// ---- Large keyrings.

struct RingCase {
  fs::path home;
  size_t keys = 0;
  double megabytes = 0;
  std::vector<uint8_t> cold;  // as made: no signature checked yet
  std::vector<uint8_t> warm;  // after one check
  // The home (a keyring of up to 80 MB) goes with the run.
  ~RingCase() {
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
};

const RingCase& ring_case(size_t keys) {
  static std::map<size_t, RingCase> cases;
  auto [it, fresh] = cases.try_emplace(keys);
  if (fresh) {
    RingCase& c = it->second;
    owl::bench::SyntheticRing ring = owl::bench::make_synthetic_ring(keys, true);
    c.keys = ring.keys;
    c.megabytes = static_cast<double>(ring.bytes.size()) / 1e6;
    c.home = make_dir("ring");
    c.cold = std::move(ring.bytes);
    const auto drop_home = [&c] {
      std::error_code ec;
      if (!c.home.empty()) fs::remove_all(c.home, ec);
      c.home.clear();
    };
    if (c.home.empty() || !write_bytes(c.home / "pubring.pkr", c.cold)) {
      drop_home();
    } else {
      // Warm: one check marks every signature checked, as a keyring in use has them.
      const int rc = run_owlk(c.home, {"-c"});
      c.warm = read_bytes(c.home / "pubring.pkr");
      if ((rc != 0 && rc != 1) || c.warm.empty()) drop_home();
    }
  }
  return it->second;
}

// The user ID of the key in the middle of the ring (the synthetic ring names key i
// "Key Holder i <holder i@example.org>").
std::string middle_user_id(size_t keys) { return "holder" + std::to_string(keys / 2) + "@example.org"; }

// A command on the warm ring; with cold, on the ring as made, so that a check verifies
// every signature (the ring is laid anew before each run, outside the timing).
void command_on_ring(benchmark::State& state, size_t keys, std::vector<std::string> args, const char* threads,
                     bool cold) {
  const RingCase& c = ring_case(keys);
  if (c.home.empty()) return state.SkipWithError("cannot write the keyring");
  const fs::path ring = c.home / "pubring.pkr";
  // -d asks whether to disable (or enable again) the key: yes.
  const std::string answers = (c.home / "answers").string();
  if (!write_bytes(answers, {'y', '\n'})) return state.SkipWithError("cannot write the answers");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      const bool laid = write_bytes(ring, c.cold);
      state.ResumeTiming();
      if (!laid) return state.SkipWithError("cannot lay the keyring");
    }
    const int rc = run_owlk(c.home, args, threads, answers.c_str());
    if (rc != 0 && rc != 1) return state.SkipWithError(("the command ended with status " + std::to_string(rc)).c_str());
  }
  // A changing command leaves the ring as it found it for the next case.
  if (!write_bytes(ring, c.warm)) state.SkipWithError("cannot restore the keyring");
  std::error_code ec;
  for (const char* name : {"pubring.bak", "secring.skr", "secring.bak", "randseed.bin"}) fs::remove(c.home / name, ec);
  state.counters["keys"] = static_cast<double>(c.keys);
  state.counters["keyring_MB"] = c.megabytes;
}

// User and system time of the whole process so far, in milliseconds.
double process_cpu_ms() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The verification alone: every signature of the ring checked again in a pool read from
// memory, on one thread and on as many as the machine has (the figure check_100000 is to
// be held against: one-thread time / cores).
void verify_ring(benchmark::State& state, size_t keys, int threads) {
  const RingCase& c = ring_case(keys);
  if (c.home.empty()) return state.SkipWithError("cannot write the keyring");
  owl::EnvHandle env(owl::env_create());
  if (!env || owl::env_set_int(env.get(), owl::ENV_THREADS, threads, 20) != 0) return state.SkipWithError("no env");
  owl::RingPool pool;
  owl::KeyDbContext context;
  context.env = env.get();
  pool.set_context(context);
  owl::MemoryByteSource src(c.cold);
  int32_t rc = 1;
  owl::RingFile* f = owl::open_ring_file(pool, &src, true, &rc);
  if (f == nullptr) return state.SkipWithError("the keyring did not read");
  size_t sigs = 0;
  owl::walk_pool(pool, [&](owl::RingObject* o) { sigs += o->is_sig(); });
  // The processor time of every thread of the process per check: on a machine shared
  // with other work it tells how much the threads cost beyond one thread's work, which
  // their wall time does not.
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    if (owl::check_signatures(pool, f, true) != 0) return state.SkipWithError("the check failed");
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["signatures"] = static_cast<double>(sigs);
  state.counters["threads"] = threads == 0 ? static_cast<double>(std::thread::hardware_concurrency()) : threads;
}

void register_ring_cases(size_t keys) {
  const std::string n = std::to_string(keys);
  const std::string one = middle_user_id(keys);
  auto reg = [&](const std::string& name, std::vector<std::string> args, const char* threads = nullptr,
                 bool cold = false) {
    benchmark::RegisterBenchmark((name + "_" + n + "/owl").c_str(), command_on_ring, keys, args, threads, cold)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  };
  reg("open", {"-l", "no-such-user-at-all"});
  reg("list_one", {"-l", one});
  reg("extract_one", {"-xa", one, "-o", "/dev/null", "+force"});
  reg("check_one", {"-c", one});
  reg("change_one", {"-d", one});
  reg("check", {"-c"}, nullptr, true);
  reg("check_one_thread", {"-c"}, "1", true);
  for (int threads : {1, 0}) {
    benchmark::RegisterBenchmark(("verify_" + n + (threads == 1 ? "_one_thread" : "") + "/owl").c_str(), verify_ring,
                                 keys, threads)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
}

const int kRegistered = [] {
  benchmark::RegisterBenchmark("import_flooded_100000/owl", import_flooded, false)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("import_flooded_uids_100000/owl", import_flooded, true)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("list_flooded_100000/owl", command_on_flooded, false, std::vector<std::string>{"-ll"}, false)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("list_flooded_uids_100000/owl", command_on_flooded, true, std::vector<std::string>{"-ll"}, false)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("check_flooded_100000/owl", command_on_flooded, false, std::vector<std::string>{"-c"}, true)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("check_flooded_uids_100000/owl", command_on_flooded, true, std::vector<std::string>{"-c"}, true)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  for (size_t keys : {20000, 100000}) {
    benchmark::RegisterBenchmark(("import_file_" + std::to_string(keys) + "/owl").c_str(), import_key_file, keys, false)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  }
  benchmark::RegisterBenchmark("import_file_armored_100000/owl", import_key_file, 100000, true)
      ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  register_ring_cases(20000);
  register_ring_cases(100000);
  return 0;
}();

}  // namespace
