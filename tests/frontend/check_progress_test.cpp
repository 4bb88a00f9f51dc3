// owlk -c ends with a summary of what its checks found, which agrees with the marks of
// its report; a check that runs longer than its delay (about a second in the program)
// shows a progress line on a terminal, and none when standard error is a pipe.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/open_keyrings_util.h"
#include "frontend/owlk_run_util.h"
#include "frontend/progress_line.h"
#include "crypto/random_pool.h"
#include "env/env.h"
#include "exchange/key_import.h"

namespace owl {
namespace {

using testing::OwlkHome;
using testing::OwlkRun;

struct Counts {
  unsigned good = 0, bad = 0, unchecked = 0, unknown = 0, revoked = 0;
  bool operator==(const Counts&) const = default;
};

// The marks of the signature lines of a check report.
Counts marks_of(const std::string& report) {
  Counts c;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 4) continue;
    const std::string kind = line.substr(0, 3);
    if (kind != "sig" && kind != "SIG" && kind != "ret") continue;
    const char mark = line[3];
    if (kind == "ret") {
      ++c.revoked;
    } else if (mark == '!') {
      ++c.good;
    } else if (mark == '*' || mark == '%') {
      ++c.bad;
    } else if (mark == '?') {
      ++c.unknown;
    } else {
      ++c.unchecked;
    }
  }
  return c;
}

Counts summary_of(const std::string& err) {
  Counts c;
  const size_t at = err.find("Signatures: ");
  EXPECT_NE(at, std::string::npos) << err;
  if (at == std::string::npos) return c;
  EXPECT_EQ(std::sscanf(err.c_str() + at, "Signatures: %u good, %u bad, %u unchecked, %u unknown signer, %u revoked.",
                        &c.good, &c.bad, &c.unchecked, &c.unknown, &c.revoked),
            5)
      << err.substr(at);
  return c;
}

TEST(CheckSummary, AgreesWithTheMarks) {
  const struct {
    std::vector<std::string> rings;
    std::string secret;
    std::vector<std::string> args;
    Counts expected;
  } cases[] = {
      {{"frontend/all-public.pkr"}, "", {"-c"}, {12, 0, 0, 0, 0}},
      {{"frontend/marks.pkr"}, "", {"-c"}, {}},
      {{"frontend/all-public.pkr", "frontend/oscar-v3-rsa1024.pkr"}, "frontend/alice-secret-clear.skr", {"-c", "bob"},
       {2, 0, 0, 0, 0}},
      {{"frontend/ecdsa-p384-real.pkr", "frontend/rsa8192-eddsa-subkeys-real.pkr"}, "", {"-c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rings[0]);
    OwlkHome home;
    home.put_all(c.rings, "pubring.pkr");
    if (!c.secret.empty()) home.put(c.secret, "secring.skr");
    OwlkRun r = home.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const Counts summary = summary_of(r.err);
    EXPECT_TRUE(summary == marks_of(r.out)) << r.out << r.err;
    if (c.expected.good > 0) {
      EXPECT_TRUE(summary == c.expected) << r.err;
    }
  }
  // A certification its signer revoked counts as revoked.
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  home.put("frontend/alice-secret-clear.skr", "secring.skr");
  ASSERT_EQ(home.run({"--revokes", "bob"}, "2\ny\nx\n").status, 0);
  OwlkRun r = home.run({"-c", "bob"});
  EXPECT_EQ(summary_of(r.err).revoked, 1u) << r.out << r.err;
  EXPECT_TRUE(summary_of(r.err) == marks_of(r.out)) << r.out << r.err;
}

// What standard error shows while work runs: a terminal (a pseudo-terminal standing in
// for it) or a pipe.
std::string shown_while(bool terminal, const std::function<void()>& work) {
  int reader = -1, writer = -1;
  if (terminal) {
    EXPECT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
  } else {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    reader = p[0];
    writer = p[1];
  }
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(writer, STDERR_FILENO);
  work();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(writer);
  std::string shown;
  char buf[4096];
  pollfd p{reader, POLLIN, 0};
  while (poll(&p, 1, 200) > 0) {
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, size_t(n));
  }
  close(reader);
  return shown;
}

// The same for a check with a progress line.
std::string progress_shown(bool terminal, std::chrono::milliseconds after) {
  testing::OpenKeyrings rings({"frontend/all-public.pkr"}, {});
  EXPECT_EQ(rings.code(), 0);
  const std::string shown = shown_while(terminal, [&] {
    CheckProgress progress(&rings.db()->db()->pool(), "Checking signatures", after);
    EXPECT_EQ(rings.db()->db()->check(true), 0);
  });
  // The hook goes with the progress line.
  EXPECT_EQ(rings.db()->db()->pool().context().check_progress, nullptr);
  return shown;
}

TEST(CheckProgress, ShownOnATerminalOnceDueAndNeverOnAPipe) {
  // Due at once: each key is counted, the line is rewritten in place and cleared.
  const std::string shown = progress_shown(true, std::chrono::milliseconds(0));
  EXPECT_NE(shown.find("\rChecking signatures: 1 of 9 keys"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rChecking signatures: 9 of 9 keys"), std::string::npos) << shown;
  std::string cleared(34, ' ');  // carriage return, 32 blanks, carriage return
  cleared.front() = '\r';
  cleared.back() = '\r';
  EXPECT_TRUE(shown.ends_with(cleared)) << shown;
  // Not yet due: a check shorter than the delay shows nothing.
  EXPECT_EQ(progress_shown(true, std::chrono::seconds(30)), "");
  // Not a terminal: nothing, however long it runs.
  EXPECT_EQ(progress_shown(false, std::chrono::milliseconds(0)), "");
  // Through the program on a pipe: no line, no carriage return.
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  OwlkRun r = home.run({"-c"});
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  home.put("frontend/all-public.pkr", "keys.pkr");
  r = home.run({"-a", (home.dir() / "keys.pkr").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

// The steps of -a on one line: reading counts the keys read (their total is not known
// yet), adding counts them of their total; the line is cleared between the steps so that
// what a step prints stands alone; on a pipe nothing at all.
TEST(CheckProgress, ReadingAndAddingKeysShowTheirSteps) {
  const std::string file = testing::read_file(std::string(OWL_TEST_DATA_DIR) + "/frontend/all-public.pkr");
  const std::vector<uint8_t> bytes(file.begin(), file.end());
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    testing::OpenKeyrings rings({}, {});
    ASSERT_EQ(rings.code(), 0);
    RingPool* pool = &rings.db()->db()->pool();
    Env* env = env_create();
    size_t added = 0;
    const std::string shown = shown_while(terminal, [&] {
      ProgressLine line("Reading keys", std::chrono::milliseconds(0));
      Result<ImportedKeys> read = Result<ImportedKeys>::failure(-1);
      {
        CheckProgress progress(pool, &line);
        read = import_key_data(*pool, bytes, env);
      }
      ASSERT_TRUE(read.ok());
      line.set_label("Adding keys");
      {
        CheckProgress progress(pool, &line);
        MergeSummary summary;
        ASSERT_EQ(import_add_keys(rings.db(), read->keys.get(), &summary), 0);
        added = summary.new_keys;
      }
    });
    env_free(env);
    EXPECT_EQ(added, 9u);
    EXPECT_EQ(pool->context().check_progress, nullptr);
    if (!terminal) {
      EXPECT_EQ(shown, "");
      continue;
    }
    const size_t read_at = shown.find("\rReading keys: 9 keys");
    const size_t add_first = shown.find("\rAdding keys: 1 of 9 keys");
    const size_t add_last = shown.find("\rAdding keys: 9 of 9 keys");
    EXPECT_NE(shown.find("\rReading keys: 1 keys"), std::string::npos) << shown;
    ASSERT_NE(read_at, std::string::npos) << shown;
    ASSERT_NE(add_first, std::string::npos) << shown;
    ASSERT_NE(add_last, std::string::npos) << shown;
    EXPECT_LT(read_at, add_first);
    // Cleared after reading, before adding shows.
    EXPECT_NE(shown.substr(read_at, add_first - read_at).find("\r                    \r"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r")) << shown;
  }
}

}  // namespace
}  // namespace owl
