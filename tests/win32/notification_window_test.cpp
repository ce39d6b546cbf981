// Notification windows: posting from any thread, draining in order, waiting that really
// blocks and wakes, and the descriptor a UI polls.
#include "win32/notification_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace win32;

class NotificationWindow : public ::testing::Test {
 protected:
  // Each test gets a fresh window; creation returns 0 on failure.
  void SetUp() override { ASSERT_NE(window = tsy::create_notification_window(), 0u); }
  void TearDown() override { tsy::destroy_notification_window(window); }
  // A zero timeout makes poll only sample the descriptor's state, never wait.
  bool readable() const {
    pollfd p{tsy::notification_window_fd(window), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  HWND window = 0;
};

TEST_F(NotificationWindow, MessagesArriveInPostingOrder) {
  // Negative lParam values check that the sign survives posting and draining.
  for (UINT i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageW(window, WM_USER + i, i * 10, -LPARAM(i)));
  for (UINT i = 0; i < 3; ++i) {
    auto m = tsy::peek_window_message(window);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, WM_USER + i);
    EXPECT_EQ(m->wParam, i * 10);
    EXPECT_EQ(m->lParam, -LPARAM(i));
  }
  EXPECT_FALSE(tsy::peek_window_message(window));
}

TEST_F(NotificationWindow, WaitBlocksUntilAnotherThreadPosts) {
  // With nothing posted, the wait ends empty after its 20 ms timeout.
  EXPECT_FALSE(tsy::wait_window_message(window, 20ms));
  std::thread poster([&] {
    // The 50 ms delay means the wait below is already blocked when the post arrives; the 10 s
    // limit only guards against a hang.
    std::this_thread::sleep_for(50ms);
    PostMessageW(window, WM_USER + 7, 1, 2);
  });
  auto m = tsy::wait_window_message(window, 10s);
  poster.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, WM_USER + 7);
}

TEST_F(NotificationWindow, DescriptorIsReadableExactlyWhileMessagesWait) {
  EXPECT_FALSE(readable());
  PostMessageW(window, WM_USER, 0, 0);
  PostMessageW(window, WM_USER, 0, 0);
  // The descriptor stays readable until the last queued message is taken, not just until the first
  // one is.
  EXPECT_TRUE(readable());
  tsy::peek_window_message(window);
  EXPECT_TRUE(readable());
  tsy::peek_window_message(window);
  EXPECT_FALSE(readable());
}

TEST_F(NotificationWindow, ManyThreadsPostingLoseNothing) {
  // 4 threads each post 500 messages, so 2000 in all. Each thread's message id is WM_USER + t and
  // wParam is its running number.
  constexpr int threads = 4, each = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) PostMessageW(window, WM_USER + t, i, 0);
    });
  std::vector<WPARAM> next(threads, 0);
  int received = 0;
  while (received < threads * each) {
    auto m = tsy::wait_window_message(window, 10s);
    ASSERT_TRUE(m);
    const int t = int(m->message - WM_USER);
    // Order holds within each poster; messages from different threads may interleave in any order.
    EXPECT_EQ(m->wParam, next[t]++);  // per poster, order holds
    ++received;
  }
  for (auto& p : posters) p.join();
  // Once all 2000 have been drained, the descriptor is no longer readable.
  EXPECT_FALSE(readable());
}

TEST(NotificationWindows, UnknownOrDestroyedWindowsRefusePosts) {
  // Window handle 0 never names a window, so the post is refused.
  EXPECT_FALSE(PostMessageW(0, WM_USER, 0, 0));
  const HWND a = tsy::create_notification_window();
  const HWND b = tsy::create_notification_window();
  ASSERT_NE(a, b);
  PostMessageW(a, WM_USER, 0, 0);
  // Destroying a window drops its queued message: it refuses posts, yields no messages and has no
  // descriptor (-1), while other windows keep working.
  tsy::destroy_notification_window(a);
  EXPECT_FALSE(PostMessageW(a, WM_USER, 0, 0));
  EXPECT_FALSE(tsy::peek_window_message(a));
  EXPECT_EQ(tsy::notification_window_fd(a), -1);
  EXPECT_TRUE(PostMessageW(b, WM_USER, 0, 0));
  tsy::destroy_notification_window(b);
}

}  // namespace
