// The service object against a registration and statistics server that accepts and
// never answers: each directory call reports its failure at the total limit, and Stop
// and release do not wait for a request in progress.
#include "service_fixture.h"

#include "tests/directory/silent_server.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

namespace service_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Only a hang guard: the limits below that are meant to fire are far shorter, and the
// others far longer.
constexpr auto hang_guard = 5s;

// Milliseconds elapsed since start on the steady clock.
std::chrono::milliseconds since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
}

class SilentServerFixture : public ServiceFixture {
 protected:
  // Points registration and statistics at the silent server and sets the connect and total HTTP
  // limits; requests made after this call use them.
  void use_limits(uint32_t connect_ms, uint32_t total_ms) {
    auto d = tsy::current_deployment();
    d.registration_url = server.url();
    d.stats_host = "127.0.0.1:" + std::to_string(server.port());
    d.http_connect_timeout_ms = connect_ms;
    d.http_timeout_ms = total_ms;
    tsy::set_deployment(d);
  }
  // The default deployment is restored so later tests do not inherit the silent server's address.
  void TearDown() override {
    ServiceFixture::TearDown();
    tsy::set_deployment(tsy::default_deployment());
  }

  // Waits for every one of `messages` (others are passed over); the time each arrived.
  std::map<UINT, clock_type::time_point> wait_all(std::vector<UINT> messages, std::map<UINT, WPARAM>* params = nullptr) {
    // emplace keeps the first arrival time of each message; on timeout the map is returned
    // partial, and callers assert on its size.
    std::map<UINT, clock_type::time_point> arrived;
    const auto deadline = clock_type::now() + hang_guard;
    while (arrived.size() < messages.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left.count() <= 0) break;
      const auto m = tsy::wait_window_message(window, left);
      if (!m) break;
      if (std::find(messages.begin(), messages.end(), m->message) == messages.end()) continue;
      arrived.emplace(m->message, clock_type::now());
      if (params) (*params)[m->message] = m->wParam;
    }
    return arrived;
  }

  // Calls a getter that returns a BSTR, frees it and returns it as narrow text.
  std::string take(HRESULT (ITessaryService::*getter)(BSTR*)) {
    BSTR text = nullptr;
    EXPECT_EQ((service->*getter)(&text), S_OK);
    bstr_ptr owned(text);
    return bstr_to_narrow(text);
  }

  tsy::test::silent_server server;
};

TEST_F(SilentServerFixture, EachDirectoryCallReportsFailureAtTheTotalLimit) {
  // code is the wParam expected with the done message, and connections is how many connections the
  // call is expected to open on the server.
  struct call {
    const char* name;
    std::function<void(ITessaryService*)> request;
    UINT done;
    WPARAM code;
    HRESULT (ITessaryService::*result)(BSTR*);  // the result text, for lookups
    const char* text;
    size_t connections;
  };
  // Wraps a call taking a BSTR* so that the BSTR made from the text lives until the call returns.
  const auto with = [](const char* text, const std::function<void(ITessaryService*, BSTR*)>& f) {
    return [text, f](ITessaryService* s) {
      bstr_ptr value(make_bstr(text));
      BSTR v = value.get();
      f(s, &v);
    };
  };
  const call calls[] = {
      {"ServerSignup", with("email:zoe@example.com", [](ITessaryService* s, BSTR* id) { s->ServerSignup(id); }),
       WM_NOTIFY_SIGNUP_DONE, 1, nullptr, "", 1},
      {"ServerVerify",
       with("email:zoe@example.com",
            [](ITessaryService* s, BSTR* id) {
              bstr_ptr code(make_bstr("abc")), user(make_bstr("zoe"));
              BSTR c = code.get(), u = user.get();
              s->ServerVerify(id, &c, &u);
            }),
       WM_NOTIFY_VERIFY_DONE, 8, nullptr, "", 1},
      {"FindUser", with("email:zoe@example.com", [](ITessaryService* s, BSTR* id) { s->FindUser(id); }),
       WM_NOTIFY_FIND_DONE, 0, &ITessaryService::GetFindUserInfo, "", 1},
      {"FindMultipleUsers",
       with("email:zoe@example.com,email:max@example.org", [](ITessaryService* s, BSTR* ids) { s->FindMultipleUsers(*ids); }),
       WM_NOTIFY_FIND_MULTIPLE_DONE, 0, &ITessaryService::GetMultipleUsersKeys, ",", 2},
  };
  constexpr uint32_t total_ms = 600;
  // The connect limit is far longer than the total limit, so only the total limit can fire.
  use_limits(60000, total_ms);
  size_t connections = 0;
  for (const call& c : calls) {
    SCOPED_TRACE(c.name);
    const auto start = clock_type::now();
    c.request(service);
    std::map<UINT, WPARAM> params;
    const auto arrived = wait_all({c.done}, &params);
    ASSERT_EQ(arrived.count(c.done), 1u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(arrived.at(c.done) - start);
    std::cout << c.name << " answered after " << took.count() << " ms\n";
    EXPECT_EQ(params[c.done], c.code);
    if (c.result) EXPECT_EQ(take(c.result), c.text);
    connections += c.connections;
    // Accepted connections add up across calls.
    EXPECT_EQ(server.accepted(), connections);
    // Each connection is expected to use up the whole limit, less 50 ms of slack;
    // FindMultipleUsers opens 2, so it needs at least 600*2-50 = 1150 ms.
    EXPECT_GE(took, std::chrono::milliseconds(total_ms * c.connections - 50));
  }
}

TEST_F(SilentServerFixture, StopAndReleaseDoNotWaitForARequestInProgress) {
  // Both limits are a minute, so no request here ends by timing out.
  use_limits(60000, 60000);
  bstr_ptr id(make_bstr("email:zoe@example.com"));
  BSTR i = id.get();

  ASSERT_EQ(service->FindUser(&i), S_OK);
  // Stop is only called once the lookup's connection is in progress.
  ASSERT_TRUE(server.wait_accepted(1, hang_guard));
  auto start = clock_type::now();
  ASSERT_EQ(service->Stop(0), S_OK);
  // Both messages must come within the hang guard, far short of the minute-long limits.
  const auto arrived = wait_all({WM_NOTIFY_STOPPED, WM_NOTIFY_FIND_DONE});
  ASSERT_EQ(arrived.size(), 2u);
  for (const auto& [message, at] : arrived)
    std::cout << (message == WM_NOTIFY_STOPPED ? "stopped" : "lookup answered") << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count() << " ms\n";
  // The stopped lookup leaves no result.
  EXPECT_EQ(take(&ITessaryService::GetFindUserInfo), "");

  // Later requests go out again; the onboarding event does not hold up the caller.
  start = clock_type::now();
  ASSERT_EQ(service->OnboardingPing(2), S_OK);
  EXPECT_LT(since(start), hang_guard);
  ASSERT_EQ(service->FindUser(&i), S_OK);  // queued behind the event
  ASSERT_TRUE(server.wait_accepted(2, hang_guard));

  start = clock_type::now();
  // The second lookup is still hanging when the object is released.
  service->Release();
  service = nullptr;
  const auto took = since(start);
  std::cout << "released after " << took.count() << " ms\n";
  EXPECT_LT(took, hang_guard);
  // Releasing the object opens no further connections.
  EXPECT_EQ(server.accepted(), 2u);
}

}  // namespace
}  // namespace service_test
