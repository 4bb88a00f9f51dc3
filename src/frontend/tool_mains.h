// The application mains of owle, owls and owlv. Each returns the exit status for
// program_exit; the usage, version and option-error paths end the process themselves.
#pragma once

#include <cstdint>

namespace owl {

int32_t owlv_app_main(int* argc, char** argv);
int32_t owls_app_main(int* argc, char** argv);
int32_t owle_app_main(int* argc, char** argv);

}  // namespace owl
