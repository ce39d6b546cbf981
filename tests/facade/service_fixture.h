// A service object in a data folder of its own, with a notification window, the
// communicator's loopback SIP port chosen free, and a SIP thread that records the
// commands it receives instead of running a user agent.
#pragma once

#include "facade/service.h"
#include "platform/app_data.h"
#include "platform/deployment.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace service_test {

using namespace tsycore;
using namespace std::chrono_literals;

// Binds port 0 on loopback, reads the port the system chose and closes the socket on return;
// another process may still take the port before it is used.
inline uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

struct recorded_command {
  UINT message;
  UaCommand command;  // copied; empty for value commands
  WPARAM value = 0;
};

// Commands as the SIP thread saw them, in order.
class command_log {
 public:
  // Runs on the SIP thread; the lambda captures this, so the log must outlive the service object
  // that calls it.
  sip_command_handler handler() {
    return [this](const ua_settings& setup, const MSG& msg) {
      std::lock_guard guard(lock_);
      recorded_command r{msg.message, {}, msg.wParam};
      // The UaCommand is copied out of the pointer in wParam, and only for messages that carry
      // one.
      if (msg.wParam && carries_ua_command(msg.message)) r.command = *reinterpret_cast<const UaCommand*>(msg.wParam);
      commands_.push_back(r);
      // Only the settings from the latest command are kept.
      setup_ = setup;
      changed_.notify_all();
    };
  }
  // Waits until `count` commands have arrived.
  std::vector<recorded_command> wait_for(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock guard(lock_);
    // Also returns when the limit passes, with whatever has arrived, so callers must check the
    // size.
    changed_.wait_for(guard, limit, [&] { return commands_.size() >= count; });
    return commands_;
  }
  size_t size() {
    std::lock_guard guard(lock_);
    return commands_.size();
  }
  ua_settings setup() {
    std::lock_guard guard(lock_);
    return setup_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<recorded_command> commands_;
  ua_settings setup_;
};

inline BSTR make_bstr(const std::string& text) { return narrow_to_bstr(text); }

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tsy::default_deployment();
    // Port 9 on loopback serves as the router address for these tests.
    d.routers = {{"127.0.0.1", 9}};
    tsy::set_deployment(d);
    // Named by process and test, and cleared first, so no state from an earlier run leaks in.
    folder = std::filesystem::temp_directory_path() /
             ("tessary-facade-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    tsy::set_app_data_dir_override(folder);
    window = tsy::create_notification_window();
    ASSERT_NE(window, 0u);
    void* object = nullptr;
    ASSERT_EQ(CTessaryService::create_instance(IID_ITessaryService, &object), S_OK);
    service = static_cast<ITessaryService*>(object);
    // The same object seen as its implementation class, so tests can raise its callbacks directly.
    impl = static_cast<CTessaryService*>(service);
    // Installed before Start, so the SIP thread records commands instead of running a user agent.
    impl->set_sip_command_handler(commands.handler());
    ASSERT_EQ(service->SetNotificationHandle(window), S_OK);
  }
  void TearDown() override {
    // The service may already be null when a test released it itself.
    if (service) service->Release();
    tsy::destroy_notification_window(window);
    std::filesystem::remove_all(folder);
  }

  HRESULT start(HWND to = 0) {
    // A fresh free port on each start.
    communicator_port = free_udp_port();
    bstr_ptr version(make_bstr("1.3.0.0"));
    BSTR v = version.get();
    return service->Start(5060, static_cast<SHORT>(communicator_port), 4000, to ? to : window, &v);
  }

  // The next window message with this number (others before it are skipped).
  std::optional<tsy::window_message> wait_message(UINT message, HWND from = 0, std::chrono::milliseconds limit = 20s) {
    // One deadline across all skipped messages, so the whole wait is bounded by limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = tsy::wait_window_message(from ? from : window, left);
      if (!m) return std::nullopt;
      if (m->message == message) return m;
    }
  }

  std::filesystem::path folder;
  HWND window = 0;
  ITessaryService* service = nullptr;
  CTessaryService* impl = nullptr;
  command_log commands;
  uint16_t communicator_port = 0;
};

}  // namespace service_test
