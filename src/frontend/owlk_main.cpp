// owlk: key management for public-key encryption and signing.
#include <new>

#include "env/errors.h"
#include "env/program_exit.h"
#include "frontend/owlk_app.h"

int main(int argc, char** argv) {
  int32_t status;
  try {
    status = owl::owlk_app_main(&argc, argv);
  } catch (const std::bad_alloc&) {
    status = owl::OWLERR_NOMEM;
  }
  owl::program_exit(status);
}
