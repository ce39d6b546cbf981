// The calls whose subsystems are not built into the service yet (usage statistics):
// each answers that the object is not in a state
// to do it, or the empty result its call names for an empty store.
#include "facade/service.h"

namespace tsycore {

// Usage statistics.

}  // namespace tsycore
