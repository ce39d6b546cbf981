// Connection points: how an object calls back the sinks that a client hands it.
//
// An object that raises events is an IConnectionPointContainer; FindConnectionPoint for
// an outgoing interface gives its IConnectionPoint, on which a client Advises its sink
// (and gets a cookie back) and Unadvises it again. EnumConnectionPoints and
// EnumConnections list what there is, each in an enumerator that holds its own
// references.
//
// event_connection_point is the one connection point of an outgoing dispatch interface.
// Contract:
// - Events run on the home thread, the thread that made the connection point (the
//   object's apartment): raise_later may be called from any thread and posts the event
//   there as an apartment call (win32/thread_messages.h); it runs when that thread reads
//   its messages. Nothing is posted while no sink is advised.
// - An event goes to every sink advised when it runs, through IDispatch::Invoke, each
//   held by a reference of its own: a sink that fails (an error HRESULT or an exception),
//   or that is unadvised or released meanwhile, does not keep the event from the others.
// - After close (or destruction) no sink is called, also not by events already posted.
#pragma once

#include "win32/com.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace win32 {

constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;
extern const IID IID_IEnumConnections;
extern const IID IID_IEnumConnectionPoints;

struct CONNECTDATA {
  IUnknown* pUnk;  // a reference the receiver releases
  DWORD dwCookie;
};

struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
  virtual HRESULT Next(ULONG count, CONNECTDATA* connections, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** copy) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// An enumerator over the one connection point of a container.
HRESULT enumerate_connection_points(IConnectionPoint* point, IEnumConnectionPoints** points);

class event_connection_point final : public IConnectionPoint {
 public:
  // Made on the home thread; `container` owns the point and counts its references.
  event_connection_point(IConnectionPointContainer& container, const IID& events);
  ~event_connection_point();
  event_connection_point(const event_connection_point&) = delete;
  event_connection_point& operator=(const event_connection_point&) = delete;

  // IUnknown (references are the container's)
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  const IID& events() const { return events_; }
  DWORD home_thread() const { return home_; }

  // The event with these arguments (declaration order; integers only, no strings) on
  // every sink, now, on the calling thread. Gives how many sinks answered S_OK.
  size_t raise(DISPID id, const std::vector<VARIANT>& arguments);
  // The same, later, on the home thread.
  void raise_later(DISPID id, std::vector<VARIANT> arguments);
  // Releases every sink; no event reaches a sink from here on.
  void close();

 private:
  struct sinks;

  IConnectionPointContainer& container_;
  const IID events_;
  const DWORD home_;
  std::shared_ptr<sinks> sinks_;  // shared with events posted and not yet run
};

}  // namespace win32
