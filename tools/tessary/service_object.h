// The service object as a user interface makes it: by class id through the registry.
// The service core this program runs with registers itself for the user first when the
// registry names no core, or another one (a second copy of the core in one process
// would not share its notification windows with this program).
#pragma once

#include <string>

#include "facade/tessary_service.h"

namespace tessary_tool {

// A new reference, or nullptr with `reason` set.
tsycore::ITessaryService* create_service_object(std::string& reason);

}  // namespace tessary_tool
