// Reading a whole settings or language file with bounds: never more than a limit (a name
// that leads to /dev/zero or an endless stream is not read to an end that never comes),
// and never waiting on a FIFO or terminal beyond an interrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace owl {

/// Called between reads and while waiting for input: the application registers a check
/// that leaves the run when an interrupt or termination is pending, and returns otherwise.
using ReadInterruptCheck = void (*)();
void set_read_interrupt_check(ReadInterruptCheck check);
/// Runs the registered check (nothing when none is registered); for other readers that
/// wait on a FIFO, pipe or terminal in short steps, and between the steps of long work
/// (the signature checks of a large keyring).
void run_read_interrupt_check();

/// How a bounded read ended.
enum class BoundedRead {
  kWhole,      // the whole file is in `out`
  kCut,        // the file goes on beyond max_bytes; `out` holds the first max_bytes
  kUnreadable  // it cannot be opened (`out` is empty) or a read failed
};

/// Reads the file `path` into `out` with read(2), taking up interrupted reads. It is
/// opened without waiting (a FIFO that nobody writes reads as empty); while a FIFO or
/// terminal has nothing yet, it is polled in short steps with the interrupt check between.
BoundedRead read_bounded_file(const char* path, size_t max_bytes, std::string& out);

}  // namespace owl
