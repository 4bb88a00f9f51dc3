// owle: encrypts files to the keys of recipients and to pass phrases.
#include <new>

#include "env/errors.h"
#include "env/program_exit.h"
#include "frontend/tool_mains.h"

int main(int argc, char** argv) {
  int32_t status;
  try {
    status = owl::owle_app_main(&argc, argv);
  } catch (const std::bad_alloc&) {
    status = owl::OWLERR_NOMEM;
  }
  owl::program_exit(status);
}
