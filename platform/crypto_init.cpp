#include "platform/crypto_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tsy {

void init_crypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

namespace {
// Runs at load time of any program or shared library that links this object.
[[maybe_unused]] const bool initialised_at_load = (init_crypto(), true);
}  // namespace

}  // namespace tsy
