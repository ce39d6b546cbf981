/*
 * Implements connection points: a snapshot enumerator for IEnumConnectionPoints and
 * IEnumConnections, and event_connection_point, which keeps advised IDispatch sinks in a shared,
 * mutex-guarded sinks record. Advise and Unadvise change that record under its lock. raise copies
 * the sinks with a reference each and invokes them outside the lock, and raise_later posts the
 * same call to the home thread, keeping the record alive by shared_ptr. close empties the record
 * and marks it closed, so later Advise calls fail and posted events find no sinks.
 */
#include "win32/connection_points.h"

#include "win32/thread_messages.h"

#include <new>
#include <utility>

namespace win32 {

const IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnectionPoints = {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

namespace {

// These overloads let the enumerator reach the IUnknown of either item kind for its AddRef and
// Release.
IUnknown* unknown_of(const CONNECTDATA& c) { return c.pUnk; }
IUnknown* unknown_of(IConnectionPoint* p) { return p; }

// An enumerator over a list taken when it was made; it holds a reference to every item
// and hands the caller references of its own.
template <typename Interface, typename Item>
class snapshot_enumerator final : public counted_object<snapshot_enumerator<Interface, Item>, Interface> {
  using counted = counted_object<snapshot_enumerator<Interface, Item>, Interface>;
  friend counted;

 public:
  snapshot_enumerator(const IID& iid, std::vector<Item> items, size_t position = 0)
      : counted(iid), items_(std::move(items)), position_(position) {
    // Each item gets a reference for the enumerator's lifetime, matched by the Release in the
    // destructor; Clone goes through here too, so a copy holds references of its own.
    for (const Item& item : items_) unknown_of(item)->AddRef();
  }

  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    // fetched may be null only when at most one item is asked for.
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG given = 0;
    for (; given < count && position_ < items_.size(); ++given, ++position_) {
      out[given] = items_[position_];
      unknown_of(out[given])->AddRef();
    }
    if (fetched) *fetched = given;
    // Fewer items than asked give S_FALSE; asking for zero gives S_OK with nothing written.
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    const size_t left = items_.size() - position_;
    // Skip stops at the end: with 3 items at position 1, Skip(5) moves to 3 and returns S_FALSE.
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** copy) override {
    if (!copy) return E_POINTER;
    *copy = new (std::nothrow) snapshot_enumerator(this->iid(), items_, position_);
    return *copy ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~snapshot_enumerator() {
    for (const Item& item : items_) unknown_of(item)->Release();
  }

  std::vector<Item> items_;
  size_t position_;
};

}  // namespace

HRESULT enumerate_connection_points(IConnectionPoint* point, IEnumConnectionPoints** points) {
  if (!points) return E_POINTER;
  std::vector<IConnectionPoint*> items;
  // A null point yields an empty enumerator.
  if (point) items.push_back(point);
  *points = new (std::nothrow)
      snapshot_enumerator<IEnumConnectionPoints, IConnectionPoint*>(IID_IEnumConnectionPoints, std::move(items));
  return *points ? S_OK : E_OUTOFMEMORY;
}

// The advised sinks, shared by the point and the events posted to the home thread.
struct event_connection_point::sinks {
  std::mutex lock;
  bool closed = false;
  DWORD next_cookie = 1;
  std::map<DWORD, IDispatch*> advised;  // each holds a reference

  bool any() {
    std::lock_guard guard(lock);
    return !advised.empty();
  }

  // The sinks now, each with a reference for the caller.
  std::vector<std::pair<DWORD, IDispatch*>> snapshot() {
    std::lock_guard guard(lock);
    std::vector<std::pair<DWORD, IDispatch*>> taken(advised.begin(), advised.end());
    for (auto& entry : taken) entry.second->AddRef();
    return taken;
  }

  size_t raise(DISPID id, const std::vector<VARIANT>& arguments) {
    // Invoke takes the arguments last first.
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    size_t answered = 0;
    // The snapshot lets the sinks run without the lock held, so a sink may Advise or Unadvise
    // during its call, and its own reference keeps it alive if it is unadvised meanwhile.
    for (auto& [cookie, sink] : snapshot()) {
      // Arguments a, b, c reach Invoke as rgvarg {c, b, a}; no named arguments are passed.
      DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
      VARIANT result;
      HRESULT hr = E_FAIL;
      try {
        hr = sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      } catch (...) {
        hr = E_FAIL;
      }
      VariantClear(&result);
      // Only S_OK counts as an answer; S_FALSE or any error does not.
      if (hr == S_OK) ++answered;
      sink->Release();
    }
    return answered;
  }

  void close() {
    std::map<DWORD, IDispatch*> gone;
    {
      std::lock_guard guard(lock);
      // Setting closed under the same lock makes any later Advise fail, and the emptied map leaves
      // raise, also from posted events, with no sink to call.
      closed = true;
      gone.swap(advised);
    }
    // Released outside the lock: a sink's release may call back into the point.
    for (auto& entry : gone) entry.second->Release();
  }
};

event_connection_point::event_connection_point(IConnectionPointContainer& container, const IID& events)
    : container_(container), events_(events), home_(GetCurrentThreadId()), sinks_(std::make_shared<sinks>()) {
  // The home thread needs a queue before an event can be posted to it.
  MSG msg;
  // The filter covers only WM_APARTMENT_CALL and PM_NOREMOVE takes nothing, so no message is
  // consumed here.
  PeekMessageW(&msg, WM_APARTMENT_CALL, WM_APARTMENT_CALL, PM_NOREMOVE);
}

event_connection_point::~event_connection_point() { close(); }

HRESULT event_connection_point::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The point keeps no count of its own: its references are the container's, so it lives as long as
// the container.
ULONG event_connection_point::AddRef() { return container_.AddRef(); }
ULONG event_connection_point::Release() { return container_.Release(); }

HRESULT event_connection_point::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = events_;
  return S_OK;
}

HRESULT event_connection_point::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  // The caller receives a reference to the container.
  container_.AddRef();
  *container = &container_;
  return S_OK;
}

HRESULT event_connection_point::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  // The events interface is a dispatch interface: its own IID or plain IDispatch will do.
  IDispatch* dispatch = nullptr;
  // The reference that QueryInterface returns is the one kept in the map and later released by
  // Unadvise or close.
  if (FAILED(sink->QueryInterface(events_, reinterpret_cast<void**>(&dispatch))) || !dispatch) {
    dispatch = nullptr;
    if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch)
      return CONNECT_E_CANNOTCONNECT;
  }
  std::lock_guard guard(sinks_->lock);
  if (sinks_->closed) {
    dispatch->Release();
    return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = sinks_->next_cookie++;
  sinks_->advised.emplace(*cookie, dispatch);
  return S_OK;
}

HRESULT event_connection_point::Unadvise(DWORD cookie) {
  IDispatch* gone = nullptr;
  {
    std::lock_guard guard(sinks_->lock);
    const auto found = sinks_->advised.find(cookie);
    if (found == sinks_->advised.end()) return CONNECT_E_NOCONNECTION;
    gone = found->second;
    sinks_->advised.erase(found);
  }
  // The sink is released after the lock is dropped, as close does.
  gone->Release();
  return S_OK;
}

HRESULT event_connection_point::EnumConnections(IEnumConnections** connections) {
  if (!connections) return E_POINTER;
  std::vector<CONNECTDATA> items;
  for (auto& [cookie, sink] : sinks_->snapshot()) {
    items.push_back({sink, cookie});
  }
  *connections = new (std::nothrow) snapshot_enumerator<IEnumConnections, CONNECTDATA>(IID_IEnumConnections, items);
  // The enumerator took its own references; the snapshot's go.
  for (auto& item : items) item.pUnk->Release();
  return *connections ? S_OK : E_OUTOFMEMORY;
}

size_t event_connection_point::raise(DISPID id, const std::vector<VARIANT>& arguments) {
  return sinks_->raise(id, arguments);
}

void event_connection_point::raise_later(DISPID id, std::vector<VARIANT> arguments) {
  // With no sink advised, nothing is posted.
  if (!sinks_->any()) return;
  // The lambda holds the sinks record by shared_ptr, so an event posted before the point goes away
  // still has a record to run on; after close it finds that record empty.
  post_apartment_call(home_, [target = sinks_, id, arguments = std::move(arguments)] { target->raise(id, arguments); });
}

void event_connection_point::close() { sinks_->close(); }

}  // namespace win32
