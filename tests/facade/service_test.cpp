// The service object on its own: start and stop through the communicator thread, the
// window messages, the three stores filled through IClientNotify and drained through the
// interface, the subscription failure accounting with its re-subscriptions, the commands
// the SIP thread receives, late binding, bad input, identities imported while signed in,
// a second Start with other ports, and release during a shutdown.
#include "service_fixture.h"

#include "platform/log.h"
#include "storage/account_text.h"
#include "storage/keys.h"
#include "storage/settings_file.h"
#include "tests/communicator/scripted_ua.h"

#include <ctime>
#include <thread>

namespace service_test {
namespace {

// Stop on an object that was never started still posts the stopped notification, with wParam and
// lParam both 0.
TEST_F(ServiceFixture, StopBeforeStartReportsStopped) {
  ASSERT_EQ(service->Stop(0), S_OK);
  auto m = wait_message(WM_NOTIFY_STOPPED);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wParam, 0u);
  EXPECT_EQ(m->lParam, 0);
}

TEST_F(ServiceFixture, StartTwiceStopAndStartAgain) {
  ASSERT_EQ(start(), S_OK);
  auto first = wait_message(WM_NOTIFY_STARTED);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wParam, 0u);

  // A Start while already running still returns S_OK. The difference shows only in the started
  // notification's wParam, which is 3 here instead of the 0 the first Start reported.
  ASSERT_EQ(start(), S_OK);
  auto second = wait_message(WM_NOTIFY_STARTED);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wParam, 3u);

  ASSERT_EQ(service->Stop(0), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STOPPED));

  // Once a Stop has completed, a new Start is treated like the first one and reports wParam 0
  // again.
  ASSERT_EQ(start(), S_OK);
  auto again = wait_message(WM_NOTIFY_STARTED);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->wParam, 0u);
  service->Stop(0);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STOPPED));
}

TEST_F(ServiceFixture, StartStoresTheProductVersion) {
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  libcommunicator::settings_file settings;
  EXPECT_EQ(settings.get_str(libcommunicator::settings_file::str_product_version), "1.3.0.0");
}

TEST_F(ServiceFixture, NotificationsFollowANewHandle) {
  const HWND other = tsy::create_notification_window();
  ASSERT_EQ(service->Stop(0), S_OK);
  ASSERT_EQ(service->SetNotificationHandle(other), S_OK);
  // The stop was posted before the change, but completes on another thread: it goes
  // wherever the handle points when it is done; everything later goes to the new one.
  impl->MessageStatus(9, 0);
  auto m = wait_message(WM_NOTIFY_MESSAGE_STATUS, other);
  // The window is destroyed before the assertion, so a missing message does not leave it alive
  // when ASSERT_TRUE returns early.
  tsy::destroy_notification_window(other);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lParam, 9);
}

TEST_F(ServiceFixture, ReleasingWithoutStopStopsTheCommunicatorAndEndsTheThreads) {
  std::mutex lock;
  std::vector<std::string> lines;
  // The log sink runs on the service's threads, so lines are appended under the mutex.
  tsy::set_log_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  // The module lock count is taken while the object is alive. DllCanUnloadNow reports S_FALSE as
  // long as it exists.
  const LONG locks = module_lock_count();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  service->Release();
  service = nullptr;
  // The sink is removed before `lines` is read without the lock, so no thread can append during
  // the scan.
  tsy::set_log_sink(nullptr);
  // Releasing the only reference must drop exactly one module lock.
  EXPECT_EQ(module_lock_count(), locks - 1);
  bool stopping = false, stopped = false;
  for (const auto& line : lines) {
    stopping |= line.find("stopping communicator") != std::string::npos;
    stopped |= line.find("] stopped") != std::string::npos;
  }
  EXPECT_TRUE(stopping);
  EXPECT_TRUE(stopped);
  // The stopped notification still reaches the window within one second, although the object is
  // already gone.
  EXPECT_TRUE(wait_message(WM_NOTIFY_STOPPED, 0, 1s));
  // The communicator's loopback port is free again.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4());
  boost::system::error_code error;
  // The bind succeeds only if the communicator closed its socket on that loopback port.
  s.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), communicator_port), error);
  EXPECT_FALSE(error) << error.message();
}

TEST_F(ServiceFixture, InitClientChangesNothing) {
  bstr_ptr name(make_bstr("anyone"));
  BSTR n = name.get();
  // InitClient returns S_OK for a name and for null alike. In both cases no window message is
  // posted.
  EXPECT_EQ(service->InitClient(&n), S_OK);
  EXPECT_EQ(service->InitClient(nullptr), S_OK);
  EXPECT_FALSE(tsy::peek_window_message(window));
}

// ---- commands to the SIP thread ----

TEST_F(ServiceFixture, CommandsBeforeStartAreRefusedOrDropped) {
  bstr_ptr user(make_bstr("alice")), key(make_bstr("k")), text(make_bstr("hi"));
  // Registering, subscribing and creating a user are refused with S_FALSE before Start. Sending
  // and pinging return S_OK, yet none of the five calls reaches the SIP thread.
  EXPECT_EQ(service->RegisterUser(user.get(), 1), S_FALSE);
  EXPECT_EQ(service->UserSubscribe(user.get(), key.get(), 1), S_FALSE);
  EXPECT_EQ(service->SendTextMessage(text.get(), key.get(), user.get(), 1, 0), S_OK);
  EXPECT_EQ(service->PingUser(key.get(), user.get(), 1), S_OK);
  BSTR u = user.get();
  EXPECT_EQ(service->CreateUser(&u), S_FALSE);
  EXPECT_EQ(commands.size(), 0u);
}

TEST_F(ServiceFixture, CommandsCarryTheirFieldsToTheSipThread) {
  ASSERT_EQ(start(), S_OK);
  // The text holds non-ASCII UTF-8 bytes; str3 must carry them unchanged.
  bstr_ptr user(make_bstr("alice")), key(make_bstr("bobkey")), text(make_bstr("gr\xC3\xBC\xC3\x9F"));
  ASSERT_EQ(service->RegisterUser(user.get(), 1), S_OK);
  ASSERT_EQ(service->SendTextMessage(text.get(), key.get(), user.get(), 77, 1), S_OK);
  ASSERT_EQ(service->PingUser(key.get(), user.get(), 5), S_OK);
  ASSERT_EQ(service->UserSubscribe(user.get(), key.get(), 0), S_OK);
  BSTR u = user.get();
  // CreateUser reaches the SIP thread as a plain WM_UA_REGISTER with num 1. It is the last entry
  // of `expected`.
  ASSERT_EQ(service->CreateUser(&u), S_OK);
  auto seen = commands.wait_for(5);
  ASSERT_EQ(seen.size(), 5u);
  struct {
    UINT message;
    std::string str1, str2, str3;
    uint32_t num, flag;
  } expected[] = {
      {WM_UA_REGISTER, "", "alice", "", 1, 0},
      {WM_UA_SEND_MESSAGE, "bobkey", "alice", "gr\xC3\xBC\xC3\x9F", 77, 1},
      {WM_UA_PING, "bobkey", "alice", "", 5, 0},
      {WM_UA_SUBSCRIBE, "bobkey", "alice", "", 0, 0},
      {WM_UA_REGISTER, "", "alice", "", 1, 0},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, expected[i].message) << i;
    EXPECT_EQ(seen[i].command.str1, expected[i].str1) << i;
    EXPECT_EQ(seen[i].command.str2, expected[i].str2) << i;
    EXPECT_EQ(seen[i].command.str3, expected[i].str3) << i;
    EXPECT_EQ(seen[i].command.num, expected[i].num) << i;
    EXPECT_EQ(seen[i].command.flag, expected[i].flag) << i;
  }
  // The user agent's settings mirror the Start arguments: own port first, communicator port
  // second, media port third. The notifier and the clock are both the service implementation
  // itself.
  const auto setup = commands.setup();
  EXPECT_EQ(setup.own_port, 5060);
  EXPECT_EQ(setup.communicator_port, communicator_port);
  EXPECT_EQ(setup.media_port, 4000);
  EXPECT_EQ(setup.notifier, static_cast<IClientNotify*>(impl));
  EXPECT_EQ(setup.clock, static_cast<IClientUtil*>(impl));
}

TEST_F(ServiceFixture, AfterStopSubscribeIsRefusedButMessagesStillGoToTheSipThread) {
  ASSERT_EQ(start(), S_OK);
  ASSERT_EQ(service->Stop(0), S_OK);
  bstr_ptr user(make_bstr("alice")), key(make_bstr("k")), text(make_bstr("hi"));
  // After a Stop, subscribe and register are refused again. A text message is still passed on to
  // the SIP thread, as the single command seen shows.
  EXPECT_EQ(service->UserSubscribe(user.get(), key.get(), 1), S_FALSE);
  EXPECT_EQ(service->RegisterUser(user.get(), 1), S_FALSE);
  EXPECT_EQ(service->SendTextMessage(text.get(), key.get(), user.get(), 3, 0), S_OK);
  auto seen = commands.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, WM_UA_SEND_MESSAGE);
}

// ---- the stores ----

TEST_F(ServiceFixture, PresenceReportsQueueInArrivalOrder) {
  ULONG count = 99;
  bstr_ptr keep(make_bstr("unchanged"));
  BSTR key = keep.get(), status = keep.get();
  // Popping the empty presence store succeeds but writes nothing. Both out-parameters keep the
  // same BSTR they held.
  EXPECT_EQ(service->PopNotify(&key, &status), S_OK);
  EXPECT_EQ(key, keep.get());
  EXPECT_EQ(status, keep.get());

  // Both entries of one report are queued, even with the same key. The notification for this
  // report carries wParam 1.
  impl->PresenceReceived({{"k1", "open"}, {"k1", "closed"}});
  // An empty list still posts a presence notification but adds no entry, so the count below stays
  // at two.
  impl->PresenceReceived({});
  auto first = wait_message(WM_NOTIFY_PRESENCE);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wParam, 1u);
  EXPECT_TRUE(wait_message(WM_NOTIFY_PRESENCE));  // also for an empty list
  ASSERT_EQ(service->GetNotifyCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  for (const char* expected : {"open", "closed"}) {
    ASSERT_EQ(service->PopNotify(&key, &status), S_OK);
    // The popped strings belong to the caller; the bstr_ptr wrappers free them.
    bstr_ptr k(key), s(status);
    EXPECT_EQ(bstr_to_narrow(key), "k1");
    EXPECT_EQ(bstr_to_narrow(status), expected);
  }
  ASSERT_EQ(service->GetNotifyCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(ServiceFixture, TextMessagesComeOutAsTheyCameIn) {
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  // The arguments are text, recipient key, sender key, timestamp and id. The pop below returns id
  // 42 and timestamp 1700000000 in that mapping.
  impl->MessageReceived(text, "tokey", "fromkey", 1700000000u, 42);
  impl->MessageReceived("", "t2", "f2", 0, 0);
  // Only one notification is awaited. The count check shows that both messages are stored by the
  // time it arrives.
  ASSERT_TRUE(wait_message(WM_NOTIFY_MESSAGE_RECEIVED));
  ULONG count = 0;
  ASSERT_EQ(service->GetTextMessagesCount(&count), S_OK);
  EXPECT_EQ(count, 2u);

  BSTR body = nullptr, to = nullptr, from = nullptr;
  ULONG id = 0, ts = 0;
  ASSERT_EQ(service->PopTextMessage(&body, &to, &from, &id, &ts), S_OK);
  bstr_ptr b(body), t(to), f(from);
  EXPECT_EQ(std::wstring(body, SysStringLen(body)), L"caf\u00E9 " + std::wstring(1, wchar_t(0x1F600)));
  EXPECT_EQ(bstr_to_narrow(to), "tokey");
  EXPECT_EQ(bstr_to_narrow(from), "fromkey");
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(ts, 1700000000u);

  BSTR body2 = nullptr, to2 = nullptr, from2 = nullptr;
  ASSERT_EQ(service->PopTextMessage(&body2, &to2, &from2, &id, &ts), S_OK);
  bstr_ptr b2(body2), t2(to2), f2(from2);
  // An empty text comes out as a zero-length BSTR, not as an error.
  EXPECT_EQ(SysStringLen(body2), 0u);
  EXPECT_EQ(id, 0u);

  BSTR untouched = nullptr;
  id = 5;
  // With the store empty, the pop returns S_OK and touches no output. The strings stay null and
  // the preset id 5 survives.
  ASSERT_EQ(service->PopTextMessage(&untouched, &untouched, &untouched, &id, &ts), S_OK);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(id, 5u);
}

TEST_F(ServiceFixture, ThreeFailedSubscriptionsGiveUpAfterTwoRetries) {
  ASSERT_EQ(start(), S_OK);
  bstr_ptr user(make_bstr("alice")), key(make_bstr("bobkey"));
  // The num passed here, 1, is repeated in every automatic re-subscription below.
  ASSERT_EQ(service->UserSubscribe(user.get(), key.get(), 1), S_OK);
  ASSERT_EQ(commands.wait_for(1).size(), 1u);

  impl->SubscribeResult("bobkey", 404);
  impl->SubscribeResult("bobkey", 404);
  // Each of the first two 404 results sends a fresh WM_UA_SUBSCRIBE with the same key, user and
  // num. That makes three commands with the original one.
  auto seen = commands.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen[i].message, WM_UA_SUBSCRIBE);
    EXPECT_EQ(seen[i].command.str1, "bobkey");
    EXPECT_EQ(seen[i].command.str2, "alice");
    EXPECT_EQ(seen[i].command.num, 1u);
  }
  // The third failure gives up: the window gets the failure notification and the command count
  // stays at three.
  impl->SubscribeResult("bobkey", 404);
  ASSERT_TRUE(wait_message(WM_NOTIFY_SUBSCRIBE_FAILED));
  EXPECT_EQ(commands.size(), 3u);  // no third retry

  LONG status = 0;
  // While the failure is recorded, the key's status is its last failing code.
  ASSERT_EQ(service->GetSubscribeStatus(key.get(), &status), S_OK);
  EXPECT_EQ(status, 404);

  BSTR failed = nullptr;
  LONG found = 0;
  status = 0;
  ASSERT_EQ(service->PopSubscribeError(&failed, &status, &found), S_OK);
  bstr_ptr f(failed);
  EXPECT_EQ(bstr_to_narrow(failed), "bobkey");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(found, 1);

  BSTR none = nullptr;
  status = 7;
  // A pop from the empty error store returns found 0 and an empty key, and leaves the status at
  // its preset 7.
  ASSERT_EQ(service->PopSubscribeError(&none, &status, &found), S_OK);
  bstr_ptr n(none);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(bstr_to_narrow(none), "");
  EXPECT_EQ(status, 7);
  // Popping removed the key's failure record, so its status is back to 200.
  ASSERT_EQ(service->GetSubscribeStatus(key.get(), &status), S_OK);
  EXPECT_EQ(status, 200);
}

TEST_F(ServiceFixture, AnAcceptedSubscriptionClearsItsFailures) {
  LONG status = 0;
  bstr_ptr key(make_bstr("k"));
  // A key that never had a result reports 200.
  ASSERT_EQ(service->GetSubscribeStatus(key.get(), &status), S_OK);
  EXPECT_EQ(status, 200);
  impl->SubscribeResult("k", 408);
  ASSERT_EQ(service->GetSubscribeStatus(key.get(), &status), S_OK);
  // A single failure changes the visible status at once, before any give-up.
  EXPECT_EQ(status, 408);
  impl->SubscribeResult("k", 200);
  ASSERT_EQ(service->GetSubscribeStatus(key.get(), &status), S_OK);
  EXPECT_EQ(status, 200);
  // Counting starts again at one: two more failures do not give up yet.
  impl->SubscribeResult("k", 404);
  impl->SubscribeResult("k", 404);
  ASSERT_EQ(service->GetSubscribeStatus(key.get(), &status), S_OK);
  EXPECT_EQ(status, 404);
  BSTR failed = nullptr;
  LONG found = 9;
  ASSERT_EQ(service->PopSubscribeError(&failed, &status, &found), S_OK);
  bstr_ptr f(failed);
  // Only two failures followed the 200, so nothing was queued as given up and found is 0.
  EXPECT_EQ(found, 0);
}

TEST_F(ServiceFixture, FailuresOfDifferentKeysAreCountedApartAndPoppedInKeyOrder) {
  // zz and aa fail interleaved three times each, with zz first in each round. mm fails only once.
  for (int i = 0; i < 3; ++i) {
    impl->SubscribeResult("zz", 404);
    impl->SubscribeResult("aa", 480);
  }
  impl->SubscribeResult("mm", 404);
  std::vector<std::pair<std::string, LONG>> popped;
  for (;;) {
    BSTR key = nullptr;
    LONG status = 0, found = 0;
    ASSERT_EQ(service->PopSubscribeError(&key, &status, &found), S_OK);
    bstr_ptr k(key);
    if (!found) break;
    popped.emplace_back(bstr_to_narrow(key), status);
  }
  // aa comes out before zz although zz failed first, so pops follow key order. mm is absent
  // because one failure does not give up.
  const std::vector<std::pair<std::string, LONG>> expected{{"aa", 480}, {"zz", 404}};
  EXPECT_EQ(popped, expected);
}

TEST_F(ServiceFixture, OutcomesBecomeWindowMessages) {
  struct {
    const char* what;
    std::function<void()> report;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } cases[] = {
      {"delivered", [&] { impl->MessageStatus(11, 0); }, WM_NOTIFY_MESSAGE_STATUS, 0, 11},
      {"unanswered", [&] { impl->MessageStatus(12, 480); }, WM_NOTIFY_MESSAGE_STATUS, 480, 12},
      {"ping direct", [&] { impl->PingResult("k", "u", 0, 5, false); }, WM_NOTIFY_PING_RESULT, 5, 1},
      {"ping relayed", [&] { impl->PingResult("k", "u", 0, 6, true); }, WM_NOTIFY_PING_RESULT, 6, 2},
      {"ping failed", [&] { impl->PingResult("k", "u", 480, 7, true); }, WM_NOTIFY_PING_RESULT, 7, 0},
      {"registered", [&] { impl->RegisterResult(200); }, WM_NOTIFY_REGISTERED, 200, 0},
      {"incoming call", [&] { impl->IncomingCall(3, "k"); }, WM_NOTIFY_INCOMING_CALL, 3, 0},
      {"media active", [&] { impl->CallMediaActive(3); }, WM_NOTIFY_CALL_EVENT, 3, 4},
      {"disconnected", [&] { impl->CallDisconnected(3); }, WM_NOTIFY_CALL_EVENT, 3, 5},
      {"calling", [&] { impl->CallCalling(3); }, WM_NOTIFY_CALL_EVENT, 3, 6},
  };
  ASSERT_EQ(service->SetNotificationHandle(window), S_OK);
  for (const auto& c : cases) {
    c.report();
    // The message is peeked without waiting, so each report must post its message before it
    // returns.
    auto m = tsy::peek_window_message(window);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->message, c.message) << c.what;
    EXPECT_EQ(m->wParam, c.wParam) << c.what;
    EXPECT_EQ(m->lParam, c.lParam) << c.what;
  }
}

TEST_F(ServiceFixture, NowIsTheSystemClockInSeconds) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t now = impl->Now();
  // Now returns whole seconds of the system clock. Two seconds of slack cover a second boundary
  // and a slow run.
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

// ---- local identities ----

TEST_F(ServiceFixture, UsersComeOutInReverseNameOrderWithTheirKeys) {
  std::string alice_key;
  {
    libcommunicator::settings_file settings;
    alice_key = libcommunicator::key_to_text(settings.get_or_create_keys("alice", false)->public_key);
    settings.get_or_create_keys("bob", false);
  }
  SHORT count = 0;
  ASSERT_EQ(service->GetUserCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  std::vector<std::string> names;
  // Three pops for two users: the third yields a null name, which is skipped. The two names come
  // out as bob, then alice.
  for (int i = 0; i < 3; ++i) {
    BSTR name = nullptr;
    ASSERT_EQ(service->PopUserName(&name), S_OK);
    bstr_ptr n(name);
    if (name) names.push_back(bstr_to_narrow(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "alice"}));

  bstr_ptr alice(make_bstr("alice")), nobody(make_bstr("nobody"));
  BSTR a = alice.get(), n = nobody.get();
  BSTR key = nullptr;
  // GetPublicKey returns the same text that key_to_text makes of the stored public key.
  ASSERT_EQ(service->GetPublicKey(&a, &key), S_OK);
  bstr_ptr k(key);
  EXPECT_EQ(bstr_to_narrow(key), alice_key);
  BSTR none = nullptr;
  // An unknown name gives S_OK and an empty string, and it creates no identity.
  ASSERT_EQ(service->GetPublicKey(&n, &none), S_OK);
  bstr_ptr k2(none);
  EXPECT_EQ(bstr_to_narrow(none), "");
  ASSERT_EQ(service->GetUserCount(&count), S_OK);
  EXPECT_EQ(count, 2);  // looking up did not create
}

// ---- late binding and bad input ----

TEST_F(ServiceFixture, LateBindingReachesTheMethodTable) {
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(service->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  struct {
    const wchar_t* name;
    DISPID id;
  } names[] = {{L"Start", 1}, {L"Stop", 9}, {L"SendTextMessage", 22}, {L"popsubscribeerror", 43}, {L"MuteOutput", 48}};
  for (const auto& n : names) {
    LPOLESTR name = const_cast<LPOLESTR>(n.name);
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0x409, &id), S_OK);
    EXPECT_EQ(id, n.id);
  }
  impl->PresenceReceived({{"k", "open"}});
  VARIANT result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Dispatch id 18, invoked without arguments after a single presence entry, returns VT_UI4 with
  // the value 1.
  ASSERT_EQ(dispatch->Invoke(18, IID_NULL, 0x409, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_EQ(result.ulVal, 1u);
  // Id 10 has no entry in the method table, so Invoke answers DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(dispatch->Invoke(10, IID_NULL, 0x409, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  dispatch->Release();
}

TEST_F(ServiceFixture, BadInputGetsItsResultAndNeverCrashes) {
  ASSERT_EQ(start(), S_OK);
  // A one-mebibyte string is passed as text, key and user alike.
  const std::string huge(1 << 20, 'x');
  bstr_ptr big(make_bstr(huge));
  EXPECT_EQ(service->SendTextMessage(nullptr, nullptr, nullptr, 0, 0), S_OK);
  EXPECT_EQ(service->SendTextMessage(big.get(), big.get(), big.get(), 1, 1), S_OK);
  EXPECT_EQ(service->UserSubscribe(nullptr, nullptr, 1), S_OK);
  EXPECT_EQ(service->PingUser(nullptr, big.get(), 0), S_OK);
  LONG status = 0;
  // A null key is treated as a key without failures and reports 200.
  EXPECT_EQ(service->GetSubscribeStatus(nullptr, &status), S_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(service->GetSubscribeStatus(big.get(), &status), S_OK);
  // Each getter with a null out-pointer returns E_POINTER rather than S_OK.
  EXPECT_EQ(service->GetNotifyCount(nullptr), E_POINTER);
  EXPECT_EQ(service->GetTextMessagesCount(nullptr), E_POINTER);
  EXPECT_EQ(service->PopNotify(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(service->PopTextMessage(nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(service->PopSubscribeError(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(service->GetPublicKey(nullptr, nullptr), E_POINTER);
  BSTR key = nullptr;
  // A null name with a valid out-pointer is accepted.
  EXPECT_EQ(service->GetPublicKey(nullptr, &key), S_OK);
  bstr_ptr k(key);
  EXPECT_EQ(service->ChangeOnlineStatus(0), S_OK);
  EXPECT_EQ(service->ChangeOnlineStatus(2), S_OK);
  EXPECT_EQ(service->ChangeOnlineStatus(1), S_OK);
  // A call to nobody still goes to the user agent; a lookup of nothing is refused by validation.
  EXPECT_EQ(service->InviteVoiceChat(nullptr), S_OK);
  EXPECT_EQ(service->FindUser(nullptr), S_OK);
  EXPECT_EQ(service->PopInvite(nullptr, nullptr, nullptr, nullptr), E_POINTER);
  // Exactly five commands must reach the SIP thread from all of the calls above.
  EXPECT_EQ(commands.wait_for(5).size(), 5u);
}

TEST_F(ServiceFixture, CallMethodsFollowTheirFlagsAndCarryTheirFieldsToTheSipThread) {
  bstr_ptr user(make_bstr("alice")), key(make_bstr("bobkey"));
  // Before Start, an invite is refused. A hang-up is refused too, because voice is not
  // initialized.
  EXPECT_EQ(service->InviteVoiceChat(key.get()), S_FALSE);  // not started
  EXPECT_EQ(service->StopVoiceChat(1), S_FALSE);           // voice not initialized: nothing hung up
  ASSERT_EQ(start(), S_OK);
  // Before InitializeVoiceChat, both starting a call and uninitializing are refused.
  EXPECT_EQ(service->StartVoiceChat(key.get(), 0), S_FALSE);
  EXPECT_EQ(service->UninitializeVoiceChat(0), S_FALSE);
  EXPECT_EQ(service->InitializeVoiceChat(user.get()), S_OK);
  EXPECT_EQ(service->InitializeVoiceChat(user.get()), S_FALSE);  // sends nothing
  EXPECT_EQ(service->StartVoiceChat(key.get(), 0), S_OK);
  // A second StartVoiceChat while one is marked is refused.
  EXPECT_EQ(service->StartVoiceChat(key.get(), 0), S_FALSE);
  EXPECT_EQ(service->UninitializeVoiceChat(0), S_FALSE);  // a call is marked
  EXPECT_EQ(service->InviteVoiceChat(key.get()), S_OK);
  EXPECT_EQ(service->AcceptVoiceChat(3), S_OK);
  EXPECT_EQ(service->RejectVoiceCall(4), S_OK);
  EXPECT_EQ(service->StopVoiceChat(3), S_OK);
  // After StopVoiceChat(3), uninitializing succeeds.
  EXPECT_EQ(service->UninitializeVoiceChat(0), S_OK);
  EXPECT_EQ(service->MuteInput(1), S_OK);
  EXPECT_EQ(service->MuteOutput(0), S_OK);
  EXPECT_EQ(service->SetOutputDevice(2), S_OK);
  EXPECT_EQ(service->DropVoiceChat(), S_OK);
  BSTR unchanged = nullptr;
  // Before the user agent exists, the key lookup returns S_OK and leaves the output null.
  EXPECT_EQ(service->GetKeyForCallID(9, &unchanged), S_OK);  // no user agent yet
  EXPECT_EQ(unchanged, nullptr);

  // The list runs from INIT_VOICE straight to INVITE and from HANGUP straight to MUTE_INPUT. So
  // StartVoiceChat and UninitializeVoiceChat put no command among these eight.
  const auto seen = commands.wait_for(8);
  ASSERT_EQ(seen.size(), 8u);
  struct {
    UINT message;
    std::string str1, str2;
    uint32_t num;
    WPARAM value;
  } expected[] = {
      {WM_UA_INIT_VOICE, "", "alice", 0, 0},  {WM_UA_INVITE, "bobkey", "", 0, 0},
      {WM_UA_ACCEPT_CALL, "", "", 3, 0},      {WM_UA_REJECT_CALL, "", "", 4, 0},
      {WM_UA_HANGUP, "", "", 3, 0},           {WM_UA_MUTE_INPUT, "", "", 0, 1},
      {WM_UA_MUTE_OUTPUT, "", "", 0, 0},      {WM_UA_OUTPUT_DEVICE, "", "", 0, 2},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, expected[i].message) << i;
    EXPECT_EQ(seen[i].command.str1, expected[i].str1) << i;
    EXPECT_EQ(seen[i].command.str2, expected[i].str2) << i;
    EXPECT_EQ(seen[i].command.num, expected[i].num) << i;
    // Messages that carry no command hold their argument in `value` instead. Examples are 1 for
    // MuteInput and 2 for SetOutputDevice.
    if (!carries_ua_command(seen[i].message)) EXPECT_EQ(seen[i].value, expected[i].value) << i;
  }

  // The user agent's mute outcomes reach the window.
  const auto setup = commands.setup();
  ASSERT_TRUE(setup.mute_result);
  // The first argument selects the input or the output notification. The second becomes wParam and
  // the third becomes lParam.
  setup.mute_result(true, 0, 7);
  auto input = wait_message(WM_NOTIFY_INPUT_MUTE);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->wParam, 0u);
  EXPECT_EQ(input->lParam, 7);
  // A code as large as 70001 passes through wParam unchanged.
  setup.mute_result(false, 70001, 0);
  auto output = wait_message(WM_NOTIFY_OUTPUT_MUTE);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->wParam, 70001u);
}

// ---- identities and ports while running, and release during a shutdown ----

// REGISTER of `user` from the scripted agent; true on 200.
bool sign_in(scripted::user_agent& ua, const std::string& user) {
  ua.send(scripted::register_request(user, ua.port()));
  // Only the first status line of the answer counts; any final code other than 200 means failure.
  return ua.wait_for("SIP/2.0 ").rfind("SIP/2.0 200", 0) == 0;
}

// The status line of the communicator's answer to a SUBSCRIBE from `user`.
std::string subscribe_answer(scripted::user_agent& ua, const std::string& user, const std::string& contact) {
  ua.send(scripted::subscribe_request(contact, user, ua.port()));
  const std::string answer = ua.wait_for("SIP/2.0 ");
  // Only the status line is returned, cut at the first CRLF.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(ServiceFixture, AnIdentityImportedWhileSignedInIsAnsweredForAtOnce) {
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  scripted::user_agent ua(communicator_port);
  // alice signs in first, so the import below happens while an identity is signed in.
  ASSERT_TRUE(sign_in(ua, "alice"));

  // carol comes from another installation's export.
  const std::filesystem::path other = folder.string() + "-other";
  std::filesystem::create_directories(other);
  std::string exported;
  {
    libcommunicator::settings_file settings(other, 0);
    ASSERT_TRUE(settings.get_or_create_keys("carol", false));
    // The identity is exported from a separate store. Removing that folder afterwards leaves the
    // text as carol's only copy.
    exported = libcommunicator::account_blob_to_text(settings.export_identity("carol"));
  }
  std::filesystem::remove_all(other);
  const std::string contact(64, 'c');
  // Before the import, the communicator does not know carol.
  EXPECT_EQ(subscribe_answer(ua, "carol", contact), "SIP/2.0 404 No such user");

  bstr_ptr content(make_bstr(exported));
  ASSERT_EQ(service->ImportAccount(content.get()), S_OK);
  // The communicator thread reads the identities and hands them to the loop: carol is
  // answered for without a restart or a new sign-in.
  std::string answer;
  // The import is applied on another thread, so the answer is polled up to 50 times, 100 ms apart.
  for (int attempt = 0; attempt < 50 && answer != "SIP/2.0 200 OK"; ++attempt) {
    answer = subscribe_answer(ua, "carol", contact);
    if (answer != "SIP/2.0 200 OK") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer, "SIP/2.0 200 OK");
  // The one signed in is still alice.
  EXPECT_EQ(subscribe_answer(ua, "alice", std::string(64, 'd')), "SIP/2.0 200 OK");
  service->Stop(0);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STOPPED));
}

// A second Start with other ports: after a Stop they are taken at once by the communicator
// and the user agent; while running the service keeps the ports it runs on.
TEST_F(ServiceFixture, ASecondStartTakesOtherPortsOnlyAfterAStop) {
  struct {
    bool stop_first;
    WPARAM started;
    bool new_ports_used;
  } const cases[] = {{true, 0, true}, {false, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_first ? "after a stop" : "while running");
    ASSERT_EQ(start(), S_OK);
    ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
    // These are the ports start() used for this pass of the loop.
    const uint16_t first = communicator_port;
    if (c.stop_first) {
      service->Stop(0);
      ASSERT_TRUE(wait_message(WM_NOTIFY_STOPPED));
    }
    const uint16_t second = free_udp_port();
    bstr_ptr version(make_bstr("1.3.0.0"));
    BSTR v = version.get();
    // The Start arguments are own port, communicator port, media port, window and version.
    ASSERT_EQ(service->Start(5070, static_cast<SHORT>(second), 4010, window, &v), S_OK);
    auto started = wait_message(WM_NOTIFY_STARTED);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->wParam, c.started);

    const size_t before = commands.size();
    bstr_ptr name(make_bstr("bob"));
    // A register produces a command. It shows which settings the user agent was given after the
    // second Start.
    ASSERT_EQ(service->RegisterUser(name.get(), 1), S_OK);
    ASSERT_EQ(commands.wait_for(before + 1).size(), before + 1);
    const ua_settings setup = commands.setup();
    const uint16_t used = c.new_ports_used ? second : first;
    EXPECT_EQ(setup.communicator_port, used);
    EXPECT_EQ(setup.own_port, c.new_ports_used ? 5070 : 5060);
    EXPECT_EQ(setup.media_port, c.new_ports_used ? 4010 : 4000);
    // The communicator listens where the user agent is sent.
    scripted::user_agent ua(used);
    EXPECT_TRUE(sign_in(ua, "bob"));

    service->Stop(0);
    ASSERT_TRUE(wait_message(WM_NOTIFY_STOPPED));
  }
}

// Release right after a Stop whose offline announces cannot complete (the routers do not
// answer): the shutdown is brought forward, the threads end and the object goes.
TEST_F(ServiceFixture, ReleaseDuringAShutdownEndsItAndTheThreads) {
  std::mutex lock;
  std::vector<std::string> lines;
  tsy::set_log_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  ASSERT_EQ(start(), S_OK);
  ASSERT_TRUE(wait_message(WM_NOTIFY_STARTED));
  {
    // The scripted agent lives only in this block. It signs alice in and subscribes before the
    // Stop.
    scripted::user_agent ua(communicator_port);
    ASSERT_TRUE(sign_in(ua, "alice"));
    EXPECT_EQ(subscribe_answer(ua, "alice", std::string(64, 'e')), "SIP/2.0 200 OK");
  }
  const LONG locks = module_lock_count();
  // Release follows the Stop without waiting for the stopped notification.
  service->Stop(0);
  service->Release();
  service = nullptr;
  tsy::set_log_sink(nullptr);
  EXPECT_EQ(module_lock_count(), locks - 1);
  bool complete = false, kept = false;
  for (const auto& line : lines) {
    // The log must show the shutdown ending, and no line about the module staying in memory.
    complete |= line.find("shutdown complete. exiting") != std::string::npos;
    kept |= line.find("stays in memory") != std::string::npos;
  }
  EXPECT_TRUE(complete);
  EXPECT_FALSE(kept);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4());
  boost::system::error_code error;
  // The bind succeeds only if the communicator's socket was closed despite the cut-short shutdown.
  s.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), communicator_port), error);
  EXPECT_FALSE(error) << error.message();
}

TEST(ServiceModule, HandsOutTheFactoryForItsClassOnly) {
  void* factory = nullptr;
  // Asking with an interface id instead of the class id fails and leaves the output null.
  EXPECT_EQ(DllGetClassObject(IID_ITessaryService, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  ASSERT_EQ(DllGetClassObject(CLSID_TessaryService, IID_IClassFactory, &factory), S_OK);
  auto* f = static_cast<IClassFactory*>(factory);
  void* object = nullptr;
  // The factory creates only the service interface. The failed creation and the factory itself
  // leave DllCanUnloadNow at S_OK.
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  ASSERT_EQ(f->CreateInstance(nullptr, IID_ITessaryService, &object), S_OK);
  // A created service holds the module until its Release.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  static_cast<ITessaryService*>(object)->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  f->Release();
}

}  // namespace
}  // namespace service_test
