// What the user-agent tests share: a recorder of IClientNotify calls that tests wait on, a
// clock the test sets, and a SIP thread started with both.
#pragma once

#include "platform/deployment.h"
#include "useragent/client_callbacks.h"
#include "useragent/sip_thread.h"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ua_test {

using namespace std::chrono_literals;

struct received_message {
  std::string text, to, from;
  uint32_t time_stamp = 0, id = 0;
};
struct ping_result {
  std::string key, source;
  int status = 0;
  uint32_t transaction_id = 0;
  bool retried = false;
};

// Each callback appends to its vector under the lock and wakes every waiter. Tests should read the
// vectors only inside wait or read, since only those hold the same lock.
class recorder : public tsycore::IClientNotify {
 public:
  std::vector<std::vector<tsycore::presence_entry>> presence;
  std::vector<int> registers;
  std::vector<std::pair<std::string, int>> subscribes;
  std::vector<std::pair<uint32_t, int>> statuses;
  std::vector<received_message> messages;
  std::vector<ping_result> pings;

  // Waits until `done` (called under the lock) holds.
  template <typename Done>
  bool wait(Done done, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock guard(lock_);
    // The predicate is checked under the lock before the first wait and after each wake-up. An
    // event recorded before the call therefore still counts. The result is false if the timeout
    // expires first.
    return changed_.wait_for(guard, timeout, [&] { return done(); });
  }
  template <typename Read>
  auto read(Read r) {
    // Runs r under the lock and returns its result, so a test can copy out a consistent snapshot.
    std::lock_guard guard(lock_);
    return r();
  }

  void PresenceReceived(const std::vector<tsycore::presence_entry>& entries) override {
    record([&] { presence.push_back(entries); });
  }
  void RegisterResult(int status) override {
    record([&] { registers.push_back(status); });
  }
  void SubscribeResult(const std::string& key, int status) override {
    record([&] { subscribes.emplace_back(key, status); });
  }
  void MessageStatus(uint32_t id, int status) override {
    record([&] { statuses.emplace_back(id, status); });
  }
  void MessageReceived(const std::string& text, const std::string& to, const std::string& from, uint32_t ts,
                       uint32_t id) override {
    record([&] { messages.push_back({text, to, from, ts, id}); });
  }
  void IncomingCall(int, const std::string&) override {}
  void CallEvent2(int) override {}
  void CallEvent1(int) override {}
  void CallEvent3(int) override {}
  void CallMediaActive(int) override {}
  void CallDisconnected(int) override {}
  void CallCalling(int) override {}
  void PingResult(const std::string& key, const std::string& source, int status, uint32_t tx,
                  bool retried) override {
    record([&] { pings.push_back({key, source, status, tx, retried}); });
  }

 private:
  template <typename Change>
  void record(Change change) {
    {
      std::lock_guard guard(lock_);
      change();
    }
    // Notifies after the lock is released, so a woken waiter can take the lock at once.
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
};

class test_clock : public tsycore::IClientUtil {
 public:
  // Starts at a fixed value that tests move by storing a new one; it is atomic because Now may run
  // on another thread than the test.
  std::atomic<uint32_t> now{1'700'000'000};
  uint32_t Now() override { return now; }
};

// Same trick as in the installation: the system picks a free loopback port, and the socket is
// closed on return.
inline uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

// No sound hardware in tests.
inline void use_null_sound() {
  auto d = tsy::current_deployment();
  d.sound = tsy::sound_choice::null_device;
  tsy::set_deployment(d);
}

// Builds a UaCommand, moving the strings in; the text, number and flag default to empty and zero.
inline tsycore::UaCommand command(std::string str1, std::string str2, std::string str3 = {}, uint32_t num = 0,
                                  uint32_t flag = 0) {
  return tsycore::UaCommand{std::move(str1), std::move(str2), std::move(str3), num, flag};
}

}  // namespace ua_test
