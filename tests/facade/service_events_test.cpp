// What a user interface gets beside the window messages: the events of
// _ITessaryServiceEvents on its advised sinks, raised on the thread that created the
// object when it reads its messages, and the type information through which a
// scripting host lists and calls the methods.
#include "service_fixture.h"

#include "win32/connection_points.h"
#include "win32/type_info.h"

#include <functional>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

namespace service_test {
namespace {

// One event as a sink heard it; equality compares only the DISPID and the arguments, so the
// expected values in the tables can put 0 for the thread, which is checked on its own.
struct heard {
  DISPID id;
  std::vector<int64_t> arguments;  // declaration order
  DWORD thread;
  friend bool operator==(const heard& a, const heard& b) { return a.id == b.id && a.arguments == b.arguments; }
};

// What a sink does after recording an event: record returns S_OK, fail returns E_FAIL, throw_up
// throws, and unadvise_itself disconnects itself from inside its own Invoke.
enum class behaviour { record, fail, throw_up, unadvise_itself };

// A sink as a script engine would hand it over: an IDispatch that takes every event.
class sink final : public IDispatch {
 public:
  explicit sink(behaviour b = behaviour::record) : behaviour_(b) {}

  // Answers only IUnknown and IDispatch; answering IDispatch is what sets it apart from the plain
  // object that the connection point test expects Advise to refuse.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count only moves and never frees anything; it starts at 1, so a test that sees 1 again
  // knows the connection point dropped every reference it took.
  ULONG AddRef() override { return ++references; }
  ULONG Release() override { return --references; }  // on the test's stack
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  // Type information and names are not implemented; the tests expect events to arrive only through
  // Invoke by DISPID.
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Every event must come as a method call; the sink records the DISPID, the arguments and the
  // calling thread, then acts on its behaviour.
  HRESULT Invoke(DISPID id, REFIID, LCID, uint16_t flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    EXPECT_EQ(flags, DISPATCH_METHOD);
    heard h{id, {}, GetCurrentThreadId()};
    // rgvarg holds the arguments last first, so walking i from cArgs-1 down to 0 yields
    // declaration order; with two arguments, rgvarg[1] is pushed first and rgvarg[0] second.
    for (UINT i = params->cArgs; i-- > 0;) {
      const VARIANT& v = params->rgvarg[i];
      // VT_I4 is read signed and every other type as unsigned, so a negative I4 keeps its sign
      // while an unsigned value is not sign-extended.
      h.arguments.push_back(v.vt == VT_I4 ? int64_t(v.lVal) : int64_t(v.ulVal));
    }
    // The event is recorded before the behaviour acts, so failing and throwing sinks still list
    // every event they were given.
    events.push_back(h);
    switch (behaviour_) {
      case behaviour::fail: return E_FAIL;
      case behaviour::throw_up: throw std::runtime_error("sink failed");
      case behaviour::unadvise_itself:
        // Unadvise runs while the connection point is still firing this very event, so the point
        // must cope with a sink leaving mid-loop.
        if (point) point->Unadvise(cookie);
        return S_OK;
      default: return S_OK;
    }
  }

  std::vector<heard> events;
  // Atomic because the reference calls may come from a thread other than the test's.
  std::atomic<ULONG> references{1};
  // Set by the fixture's advise so that an unadvise_itself sink knows what to disconnect.
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;

 private:
  behaviour behaviour_;
};

class ServiceEvents : public ServiceFixture {
 protected:
  // The connection point is looked up through the container, and the container is released at once
  // while the point keeps its own reference until TearDown.
  void SetUp() override {
    ServiceFixture::SetUp();
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(service->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__ITessaryServiceEvents, &point), S_OK);
    container->Release();
    // Tests compare pump_apartment_calls with exact counts, so any calls still pending from an
    // earlier object must be drained first.
    win32::pump_apartment_calls();  // what an earlier object left for this thread
  }
  // The point is released before the base fixture releases the service object.
  void TearDown() override {
    if (point) point->Release();
    ServiceFixture::TearDown();
  }
  // A sink that outlives the object: the object lets go of its sinks when it goes.
  sink& make_sink(behaviour b = behaviour::record) { return sinks.emplace_back(b); }
  // Stores the point and the cookie in the sink, so a sink can unadvise itself and a test can
  // unadvise it by the returned cookie.
  DWORD advise(sink& s) {
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(&s, &cookie), S_OK);
    s.point = point;
    s.cookie = cookie;
    return cookie;
  }
  // Runs `work` on a thread of its own, as the SIP thread and the user agent call in.
  static void from_worker(const std::function<void()>& work) { std::thread(work).join(); }

  // A list, so the references that make_sink hands out stay valid as more sinks are added.
  std::list<sink> sinks;
  IConnectionPoint* point = nullptr;
};

TEST_F(ServiceEvents, AnAdvisedSinkHearsPresenceMessagesAndCallsInOrderWithTheWindow) {
  sink& ui = make_sink();
  advise(ui);
  const DWORD ui_thread = GetCurrentThreadId();
  // Each case raises one callback on the implementation and names the window message it must post
  // and the event the sink must hear.
  struct {
    const char* what;
    std::function<void(CTessaryService&)> happen;
    UINT message;
    heard event;
  } cases[] = {
      {"presence", [](CTessaryService& s) { s.PresenceReceived({{"k", "open"}}); }, WM_NOTIFY_PRESENCE, {8, {}, 0}},
      {"message received", [](CTessaryService& s) { s.MessageReceived("hi", "to", "from", 5, 77); },
       WM_NOTIFY_MESSAGE_RECEIVED, {11, {}, 0}},
      {"message delivered", [](CTessaryService& s) { s.MessageStatus(77, 0); }, WM_NOTIFY_MESSAGE_STATUS, {10, {0, 77}, 0}},
      {"message refused", [](CTessaryService& s) { s.MessageStatus(78, 404); }, WM_NOTIFY_MESSAGE_STATUS,
       {10, {404, 78}, 0}},
      {"incoming call", [](CTessaryService& s) { s.IncomingCall(3, "caller"); }, WM_NOTIFY_INCOMING_CALL, {12, {3}, 0}},
      {"call calling", [](CTessaryService& s) { s.CallCalling(3); }, WM_NOTIFY_CALL_EVENT, {13, {3, 6}, 0}},
      {"call media", [](CTessaryService& s) { s.CallMediaActive(3); }, WM_NOTIFY_CALL_EVENT, {13, {3, 4}, 0}},
      {"call ended", [](CTessaryService& s) { s.CallDisconnected(3); }, WM_NOTIFY_CALL_EVENT, {13, {3, 5}, 0}},
      {"ping", [](CTessaryService& s) { s.PingResult("k", "u", 0, 12, true); }, WM_NOTIFY_PING_RESULT, {14, {12, 2}, 0}},
      {"registered", [](CTessaryService& s) { s.RegisterResult(200); }, WM_NOTIFY_REGISTERED, {3, {200}, 0}},
  };
  // All callbacks are raised on a worker thread, yet the events must still reach the sink on the
  // UI thread.
  from_worker([&] {
    for (auto& c : cases) c.happen(*impl);
  });
  // Each message is read with its event already heard, in the same order.
  size_t index = 0;
  for (const auto& c : cases) {
    auto m = tsy::wait_window_message(window, 10s);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->message, c.message) << c.what;
    // Asserted before indexing, so a missing event fails the test instead of reading past the end.
    ASSERT_GT(ui.events.size(), index) << c.what;
    EXPECT_EQ(ui.events[index], c.event) << c.what;
    // The event runs on the thread that created the object, not the worker that raised it.
    EXPECT_EQ(ui.events[index].thread, ui_thread) << c.what;
    ++index;
  }
  // Exactly one event per case and nothing more.
  EXPECT_EQ(ui.events.size(), std::size(cases));
}

TEST_F(ServiceEvents, EventsWaitForTheCreatingThreadAndRunOnlyThere) {
  sink& ui = make_sink();
  advise(ui);
  // Another thread reading the window gets the message but runs no event: they belong
  // to the thread that created the object.
  from_worker([&] {
    // The worker raises the call and reads the window message itself, which runs none of the
    // pending events.
    impl->IncomingCall(9, "caller");
    auto m = tsy::wait_window_message(window, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, WM_NOTIFY_INCOMING_CALL);
  });
  // Nothing has run yet: the event waits for the creating thread.
  EXPECT_TRUE(ui.events.empty());
  // Pumping here runs exactly the one pending event.
  EXPECT_EQ(win32::pump_apartment_calls(), 1u);
  ASSERT_EQ(ui.events.size(), 1u);
  EXPECT_EQ(ui.events[0], (heard{12, {9}, 0}));
  EXPECT_EQ(ui.events[0].thread, GetCurrentThreadId());
  // With no window at all the events still come.
  ASSERT_EQ(service->SetNotificationHandle(0), S_OK);
  // With the notification handle set to 0 no window message is posted, but the event is still
  // queued for this thread.
  from_worker([&] { impl->MessageStatus(4, 0); });
  EXPECT_EQ(win32::pump_apartment_calls(), 1u);
  ASSERT_EQ(ui.events.size(), 2u);
  EXPECT_EQ(ui.events[1], (heard{10, {0, 4}, 0}));
}

TEST_F(ServiceEvents, UnadviseStopsTheEvents) {
  sink& ui = make_sink();
  const DWORD cookie = advise(ui);
  // Waiting for the window message on this thread is what lets the pending event run.
  impl->PresenceReceived({{"k", "open"}});
  ASSERT_TRUE(wait_message(WM_NOTIFY_PRESENCE));
  ASSERT_EQ(ui.events.size(), 1u);

  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(ui.references, 1u);  // the point let go of it
  // The same cookie is no longer connected, so a second Unadvise fails.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  // The window message still arrives after the unadvise, but no sink hears an event and nothing is
  // left queued.
  impl->PresenceReceived({{"k", "closed"}});
  ASSERT_TRUE(wait_message(WM_NOTIFY_PRESENCE));
  EXPECT_EQ(ui.events.size(), 1u);
  EXPECT_EQ(win32::pump_apartment_calls(), 0u);  // nothing was posted for no one
}

TEST_F(ServiceEvents, AFailingSinkDoesNotKeepTheEventFromTheOthers) {
  sink& failing = make_sink(behaviour::fail);
  sink& throwing = make_sink(behaviour::throw_up);
  sink& leaving = make_sink(behaviour::unadvise_itself);
  sink& last = make_sink();
  // The sinks are advised in this order; the last one, which only records, must still hear both
  // events after the three that misbehave.
  for (sink* s : {&failing, &throwing, &leaving, &last}) advise(*s);
  from_worker([&] {
    impl->IncomingCall(1, "caller");
    impl->CallDisconnected(1);
  });
  // Only the second message is awaited; the earlier message is skipped, and the test expects both
  // pending events to have run by then.
  ASSERT_TRUE(wait_message(WM_NOTIFY_CALL_EVENT));
  const std::vector<heard> both{{12, {1}, 0}, {13, {1, 5}, 0}};
  EXPECT_EQ(failing.events, both);
  EXPECT_EQ(throwing.events, both);
  EXPECT_EQ(leaving.events, std::vector<heard>{both[0]});  // gone after the first
  EXPECT_EQ(last.events, both);
  // The reference was released when the sink disconnected itself during the first event.
  EXPECT_EQ(leaving.references, 1u);
}

TEST_F(ServiceEvents, TheConnectionPointDescribesItself) {
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__ITessaryServiceEvents);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(point->GetConnectionPointContainer(&container), S_OK);
  IConnectionPoint* other = nullptr;
  // Only the events interface has a point; asking for IDispatch fails and sets the out pointer to
  // null.
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &other), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(other, nullptr);

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  // Asking for two points returns one with S_FALSE, and it must be the same pointer
  // FindConnectionPoint gave.
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], point);
  // Next handed over a reference that has to be released.
  listed[0]->Release();
  points->Release();
  container->Release();

  // A sink that is no dispatch interface cannot connect.
  struct plain final : IUnknown {
    HRESULT QueryInterface(REFIID riid, void** object) override {
      *object = riid == IID_IUnknown ? this : nullptr;
      return *object ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
  } not_a_sink;
  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(&not_a_sink, &cookie), CONNECT_E_CANNOTCONNECT);

  sink& a = make_sink();
  sink& b = make_sink();
  // Each Advise must get its own cookie.
  const DWORD first = advise(a), second = advise(b);
  EXPECT_NE(first, second);
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  CONNECTDATA data[3] = {};
  // Asking for three connections returns the two that exist, with S_FALSE.
  ASSERT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  // Keyed by cookie because the order of enumeration is not checked.
  std::map<DWORD, IUnknown*> seen{{data[0].dwCookie, data[0].pUnk}, {data[1].dwCookie, data[1].pUnk}};
  EXPECT_EQ(seen[first], static_cast<IUnknown*>(&a));
  EXPECT_EQ(seen[second], static_cast<IUnknown*>(&b));
  // Each enumerated pUnk came with a reference, released here so that the counts below can return
  // to 1.
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  connections->Release();
  EXPECT_EQ(point->Unadvise(first), S_OK);
  EXPECT_EQ(point->Unadvise(second), S_OK);
  EXPECT_EQ(a.references, 1u);
  EXPECT_EQ(b.references, 1u);
}

TEST_F(ServiceEvents, ReleasingTheObjectLetsGoOfItsSinks) {
  sink& ui = make_sink();
  advise(ui);
  impl->PresenceReceived({{"k", "open"}});  // posted, not yet run
  // The point is released and both pointers cleared, so TearDown releases neither a second time.
  point->Release();
  point = nullptr;
  service->Release();
  service = nullptr;
  // Releasing the object dropped its reference to the sink.
  EXPECT_EQ(ui.references, 1u);
  // The event posted before the release is dropped rather than delivered to a sink that is no
  // longer connected.
  win32::pump_apartment_calls();
  EXPECT_TRUE(ui.events.empty());
}

// ---- type information ----

struct method_row {
  // Left null in rows read from the type information, because the map of listed functions is keyed
  // by name.
  const wchar_t* name;
  DISPID id;
  std::vector<VARTYPE> arguments;
  VARTYPE result;
};

// A BSTR passed by reference, the type of each string out-parameter.
constexpr VARTYPE bstr_ref = VT_BSTR | VT_BYREF;

TEST_F(ServiceFixture, AScriptingHostListsTheMethodsAndCallsOneByName) {
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(service->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  UINT count = 0;
  ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  ITypeInfo* info = nullptr;
  // With a count of 1, only index 0 is valid.
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0x409, &info), DISP_E_BADINDEX);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0x409, &info), S_OK);

  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  EXPECT_EQ(attributes->guid, IID_ITessaryService);
  EXPECT_EQ(attributes->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(attributes->wTypeFlags & TYPEFLAG_FDUAL);
  ASSERT_EQ(attributes->cFuncs, 47);
  const UINT functions = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);

  // Every listed function: its name leads back to its DISPID through the object, and
  // Invoke takes exactly the arguments it lists.
  std::map<std::wstring, method_row> listed;
  for (UINT i = 0; i < functions; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
    BSTR name = nullptr;
    UINT names = 0;
    // Asking for one name for the member id yields the function's own name.
    ASSERT_EQ(info->GetNames(f->memid, &name, 1, &names), S_OK);
    ASSERT_EQ(names, 1u);
    // Freed when the iteration ends; the map key is a wstring copy, so the name can go.
    bstr_ptr owned(name);
    method_row row{nullptr, f->memid, {}, f->elemdescFunc.tdesc.vt};
    for (SHORT p = 0; p < f->cParams; ++p) row.arguments.push_back(f->lprgelemdescParam[p].tdesc.vt);
    listed[name] = row;

    // Round trip: the object must map the listed name back to the same DISPID.
    LPOLESTR asked = name;
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &asked, 1, 0x409, &id), S_OK);
    EXPECT_EQ(id, f->memid) << bstr_to_narrow(name);
    // cParams+1 empty VARIANTs; every listed method is expected to refuse the call with
    // DISP_E_BADPARAMCOUNT, so each DISPID is probed without real arguments.
    std::vector<VARIANT> one_too_many(f->cParams + 1);
    DISPPARAMS params{one_too_many.data(), nullptr, static_cast<UINT>(one_too_many.size()), 0};
    EXPECT_EQ(dispatch->Invoke(f->memid, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT)
        << bstr_to_narrow(name);
    info->ReleaseFuncDesc(f);
  }
  // 47 distinct names, since duplicates would collapse into one map entry.
  EXPECT_EQ(listed.size(), 47u);
  EXPECT_FALSE(listed.count(L"")) << "an unnamed function";
  FUNCDESC* none = nullptr;
  // An index equal to the count is one past the last function.
  EXPECT_EQ(info->GetFuncDesc(functions, &none), TYPE_E_ELEMENTNOTFOUND);

  // A sample of the interface: DISPID, argument types in declaration order and result type for
  // each.
  const method_row expected[] = {
      {L"Start", 1, {VT_I2, VT_I2, VT_I2, VT_UI4, bstr_ref}, VT_VOID},
      {L"PopUserName", 4, {}, VT_BSTR},
      {L"GetPublicKey", 5, {bstr_ref, bstr_ref}, VT_VOID},
      {L"GetInvitesCount", 11, {VT_BSTR}, VT_UI4},
      {L"SendTextMessage", 22, {VT_BSTR, VT_BSTR, VT_BSTR, VT_UI4, VT_I4}, VT_VOID},
      {L"PopTextMessage", 24, {bstr_ref, bstr_ref, bstr_ref, VT_UI4 | VT_BYREF, VT_UI4 | VT_BYREF}, VT_VOID},
      {L"DropVoiceChat", 26, {}, VT_VOID},
      {L"ChangeOnlineStatus", 27, {VT_UI2}, VT_VOID},
      {L"UserInviteWithMessage", 32, {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR}, VT_UI4},
      {L"GetStatsBuffer", 38, {VT_I4 | VT_BYREF, VT_I4 | VT_BYREF}, VT_VOID},
      {L"PopSubscribeError", 43, {bstr_ref, VT_I4 | VT_BYREF}, VT_I4},
      {L"OnboardingPing", 44, {VT_I4}, VT_VOID},
      {L"MuteOutput", 48, {VT_I4}, VT_VOID},
  };
  for (const auto& e : expected) {
    const std::string what = wide_to_narrow(e.name);
    ASSERT_TRUE(listed.count(e.name)) << what;
    const auto& got = listed[e.name];
    EXPECT_EQ(got.id, e.id) << what;
    EXPECT_EQ(got.arguments, e.arguments) << what;
    EXPECT_EQ(got.result, e.result) << what;
  }

  // Called by name, through the type information and through the object.
  impl->PresenceReceived({{"k", "open"}, {"j", "closed"}});
  // Written in lower case, so the lookup in the type information is expected to ignore case.
  LPOLESTR name = const_cast<LPOLESTR>(L"getnotifycount");
  MEMBERID id = 0;
  ASSERT_EQ(info->GetIDsOfNames(&name, 1, &id), S_OK);
  EXPECT_EQ(id, 18);
  DISPPARAMS no_arguments{nullptr, nullptr, 0, 0};
  VARIANT result;
  ITessaryService* instance = service;
  // Invoked through the type information on the instance; it is expected to report 2, matching the
  // two entries just passed to PresenceReceived.
  ASSERT_EQ(info->Invoke(instance, id, DISPATCH_METHOD, &no_arguments, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_EQ(result.ulVal, 2u);
  // The same call through the object's IDispatch must give the same count.
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &no_arguments, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.ulVal, 2u);

  BSTR interface_name = nullptr;
  // MEMBERID_NIL asks for the documentation of the interface itself, not of a member.
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &interface_name, nullptr, nullptr, nullptr), S_OK);
  bstr_ptr owned(interface_name);
  EXPECT_EQ(bstr_to_narrow(interface_name), "ITessaryService");
  info->Release();
  dispatch->Release();
}

TEST(ServiceEventTable, OneEventPerWindowMessageWithDistinctIdsAndNames) {
  const UINT messages[] = {WM_NOTIFY_STARTED, WM_NOTIFY_STOPPED, WM_NOTIFY_REGISTERED, WM_NOTIFY_VERIFY_DONE,
                           WM_NOTIFY_SIGNUP_DONE, WM_NOTIFY_FIND_DONE, WM_NOTIFY_SUBSCRIBE_FAILED, WM_NOTIFY_PRESENCE,
                           WM_NOTIFY_FIND_MULTIPLE_DONE, WM_NOTIFY_MESSAGE_STATUS, WM_NOTIFY_MESSAGE_RECEIVED,
                           WM_NOTIFY_INCOMING_CALL, WM_NOTIFY_CALL_EVENT, WM_NOTIFY_PING_RESULT, WM_NOTIFY_INVITES,
                           WM_NOTIFY_INPUT_MUTE, WM_NOTIFY_OUTPUT_MUTE};
  std::map<UINT, int> per_message;
  std::map<DISPID, int> per_id;
  std::map<std::wstring, int> per_name;
  // Counts how often each message, DISPID and name appears in the event table.
  for (const auto& e : service_events) {
    ++per_message[e.message];
    ++per_id[e.id];
    ++per_name[e.name];
  }
  // Each listed message has exactly one event.
  for (UINT m : messages) EXPECT_EQ(per_message[m], 1) << m;
  // No event is tied to a message outside this list.
  EXPECT_EQ(per_message.size(), std::size(messages));
  // The map sizes equal the table size only if no two events share a DISPID or a name.
  EXPECT_EQ(per_id.size(), std::size(service_events));
  EXPECT_EQ(per_name.size(), std::size(service_events));
}

}  // namespace
}  // namespace service_test
