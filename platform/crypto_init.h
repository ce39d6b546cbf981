// libsodium is initialised once per process, before any crypto runs: before main() in
// every program and library that links this, and again (a no-op) wherever an entry
// point wants to be sure. Without it libsodium runs its portable code paths and a
// first call racing crypto on another thread is unsafe.
#pragma once

namespace tsy {

// Aborts the process when libsodium cannot be initialised: nothing may run without it.
void init_crypto();

}  // namespace tsy
