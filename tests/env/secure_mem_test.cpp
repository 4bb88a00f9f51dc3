#include "env/secure_mem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace owl {
namespace {

// The flags the system keeps for the mapping that holds address p (smaps "VmFlags").
std::string vm_flags_of(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= from && at < to;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return std::string();
}

// Secret blocks of a page or more live in pages of their own, left out of core dumps and
// locked where the limit on locked memory allows; they are wiped when given back.
TEST(SecureMemory, LargeBlocksHaveLockedPagesNoDumpHolds) {
  SecureBytes secret(3 * 4096 + 5, 0xA5);
  const std::string flags = vm_flags_of(secret.data());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // (AddressSanitizer takes mlock over and does nothing.)
  struct rlimit lim {};
#if defined(__SANITIZE_ADDRESS__)
  const bool lockable = false;
#else
  const bool lockable = true;
#endif
  if (lockable && ::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 &&
      (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= 1u << 20)) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }
  // Small blocks stay on the heap, and growth keeps the contents.
  SecureBytes small(16, 0x11);
  small.resize(8192, 0x22);
  EXPECT_EQ(small[15], 0x11);
  EXPECT_EQ(small[8191], 0x22);
  EXPECT_NE(vm_flags_of(small.data()).find(" dd"), std::string::npos);
}

}  // namespace
}  // namespace owl
