// The events of _ITessaryServiceEvents: the object's one connection point, and each
// window message raised as its event (service_events in tessary_service.h).
#include "facade/service.h"

namespace tsycore {
namespace {

// Searches service_events in order and returns the first match. A message with no match gives
// nullptr, and raise_event drops it.
const service_event* event_for(UINT message) {
  for (const auto& e : service_events)
    if (e.message == message) return &e;
  return nullptr;
}

// VT_I4 fills lVal and every other type fills ulVal, so value is cut to 32 bits either way.
VARIANT argument(VARTYPE type, uintptr_t value) {
  VARIANT v;
  v.vt = type;
  if (type == VT_I4)
    v.lVal = static_cast<LONG>(value);
  else
    v.ulVal = static_cast<ULONG>(value);
  return v;
}

}  // namespace

HRESULT CTessaryService::EnumConnectionPoints(IEnumConnectionPoints** points) {
  return win32::enumerate_connection_points(&events_, points);
}

HRESULT CTessaryService::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  // Only the single events interface has a connection point; any other IID gives
  // CONNECT_E_NOCONNECTION.
  if (!(iid == events_.events())) return CONNECT_E_NOCONNECTION;
  events_.AddRef();
  *point = &events_;
  return S_OK;
}

void CTessaryService::raise_event(UINT message, WPARAM wParam, LPARAM lParam) {
  const service_event* e = event_for(message);
  if (!e) return;
  std::vector<VARIANT> arguments;
  // The event's argument count decides how many are passed: wParam becomes the first argument and
  // lParam the second, each typed from the table.
  if (e->arguments > 0) arguments.push_back(argument(e->wparam_type, wParam));
  if (e->arguments > 1) arguments.push_back(argument(e->lparam_type, static_cast<uintptr_t>(lParam)));
  events_.raise_later(e->id, std::move(arguments));
}

}  // namespace tsycore
