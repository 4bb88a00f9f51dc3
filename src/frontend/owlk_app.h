// The application main of owlk: builds the callback record, starts the environment,
// parses the command line, opens the keyrings and runs one command.
#pragma once

#include <cstdint>

namespace owl {

/// Runs owlk with the entry's argument count (the start-up records its address)
/// and vector. Returns 0 for success or a negative error code, for program_exit. The
/// usage, version and option-error paths end the process themselves.
int32_t owlk_app_main(int* argc, char** argv);

}  // namespace owl
