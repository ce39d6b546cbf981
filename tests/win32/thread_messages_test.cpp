// Thread message queues, events and critical sections on real threads: a posted message
// wakes a thread blocked in GetMessageW, posts before the queue exists fail, filters and
// WM_QUIT behave as the worker threads' loops expect.
#include "win32/thread_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace win32;

namespace {

// A thread that creates its queue, signals `ready`, and records what GetMessageW hands it
// until WM_QUIT.
struct loop_thread {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> id{0};
  std::vector<MSG> received;
  std::thread thread{[this] {
    MSG msg;
    // Peeking creates this thread's queue; the id is stored before ready is set, so the waiting
    // constructor always reads a valid id.
    PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE);
    id = GetCurrentThreadId();
    SetEvent(ready);
    while (GetMessageW(&msg, 0, 0) > 0) received.push_back(msg);
  }};
  // Waits up to ten seconds so tests post only once the queue exists.
  loop_thread() { EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0); }
  ~loop_thread() {
    // A test that already joined the thread skips the WM_QUIT post here.
    if (thread.joinable()) {
      PostThreadMessageW(id, WM_QUIT, 0, 0);
      thread.join();
    }
    CloseHandle(ready);
  }
};

TEST(ThreadMessages, PostedMessagesReachABlockedLoopInOrderAndWmQuitEndsIt) {
  loop_thread loop;
  ASSERT_NE(loop.id, 0u);
  // Messages cycle through WM_USER+1 to +3 with a negative lParam to check its sign survives; i=4
  // gives WM_USER+2, wParam 4, lParam -4.
  for (UINT i = 0; i < 100; ++i) ASSERT_TRUE(PostThreadMessageW(loop.id, WM_USER + 1 + i % 3, i, -static_cast<LPARAM>(i)));
  ASSERT_TRUE(PostThreadMessageW(loop.id, WM_QUIT, 0, 0));
  loop.thread.join();
  ASSERT_EQ(loop.received.size(), 100u);
  for (UINT i = 0; i < 100; ++i) {
    EXPECT_EQ(loop.received[i].message, WM_USER + 1 + i % 3);
    EXPECT_EQ(loop.received[i].wParam, i);
    EXPECT_EQ(loop.received[i].lParam, -static_cast<LPARAM>(i));
  }
}

TEST(ThreadMessages, PostFailsForAThreadWithoutAQueueAndAfterItsThreadEnded) {
  // Thread id 0 has no queue; the bare thread never calls a message function, so it has none
  // either.
  EXPECT_FALSE(PostThreadMessageW(0, WM_USER, 0, 0));
  std::atomic<DWORD> bare_id{0};
  std::thread bare([&] { bare_id = GetCurrentThreadId(); });
  bare.join();
  EXPECT_FALSE(PostThreadMessageW(bare_id, WM_USER, 0, 0));

  DWORD ended_id = 0;
  {
    loop_thread loop;
    ended_id = loop.id;
    EXPECT_TRUE(PostThreadMessageW(ended_id, WM_USER, 0, 0));
  }
  // Once the loop thread has been joined, its id no longer takes posts.
  EXPECT_FALSE(PostThreadMessageW(ended_id, WM_USER, 0, 0));
}

TEST(ThreadMessages, ThreadIdsAreDistinctAndStable) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

TEST(ThreadMessages, PeekFiltersAndLeavesOrRemovesAndQuitPassesAnyFilter) {
  MSG msg;
  // This first peek creates this thread's queue, which is empty.
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, PM_NOREMOVE));
  const DWORD me = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessageW(me, WM_USER + 5, 1, 0));
  ASSERT_TRUE(PostThreadMessageW(me, WM_USER + 9, 2, 0));

  // The range lies between the two posted messages, so nothing matches and nothing is removed.
  EXPECT_FALSE(PeekMessageW(&msg, WM_USER + 6, WM_USER + 8, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, WM_USER + 9, WM_USER + 9, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(PeekMessageW(&msg, WM_USER + 9, WM_USER + 9, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(GetMessageW(&msg, 0, 0));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, PM_NOREMOVE));

  ASSERT_TRUE(PostThreadMessageW(me, WM_QUIT, 7, 0));
  ASSERT_TRUE(PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  // GetMessageW returns 0 for WM_QUIT even outside the filter, and wParam carries the 7 that was
  // posted.
  EXPECT_EQ(GetMessageW(&msg, WM_USER, WM_USER), 0);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(GetMessageW(nullptr, 0, 0), -1);
}

TEST(ThreadMessages, GetMessageWaitsForAMessageInItsRange) {
  const DWORD me = GetCurrentThreadId();
  MSG msg;
  // Creates the queue before the poster starts, so its posts cannot fail.
  PeekMessageW(&msg, 0, 0, PM_NOREMOVE);
  std::thread poster([me] {
    PostThreadMessageW(me, WM_USER + 1, 1, 0);
    PostThreadMessageW(me, WM_USER + 2, 2, 0);
  });
  // The filter skips the earlier WM_USER+1, which stays queued for the next unfiltered get.
  ASSERT_EQ(GetMessageW(&msg, WM_USER + 2, WM_USER + 2), 1);
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_EQ(GetMessageW(&msg, 0, 0), 1);
  EXPECT_EQ(msg.wParam, 1u);
  poster.join();
}

TEST(ApartmentCalls, RunOnTheirThreadInOrderWhenItPumpsAndLeaveOtherMessages) {
  std::vector<std::pair<int, DWORD>> ran;
  DWORD home = 0;
  HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE pump = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread apartment([&] {
    MSG msg;
    PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE);
    home = GetCurrentThreadId();
    SetEvent(posted);
    WaitForSingleObject(pump, INFINITE);
    // The call the first one posts from inside the pump runs in the same pump, and the first
    // call's exception does not stop the rest.
    EXPECT_EQ(pump_apartment_calls(), 3u);  // the two posted and the one the first posted
    EXPECT_EQ(pump_apartment_calls(), 0u);
    // What else was queued stays, WM_QUIT included.
    ASSERT_EQ(GetMessageW(&msg, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_USER + 5);
    EXPECT_EQ(GetMessageW(&msg, 0, 0), 0);
  });
  WaitForSingleObject(posted, INFINITE);
  EXPECT_EQ(post_apartment_call(home, [&] {
    ran.push_back({1, GetCurrentThreadId()});
    post_apartment_call(GetCurrentThreadId(), [&] { ran.push_back({3, GetCurrentThreadId()}); });
    throw std::runtime_error("a failing call");
  }), TRUE);
  PostThreadMessageW(home, WM_USER + 5, 0, 0);
  PostThreadMessageW(home, WM_QUIT, 0, 0);
  EXPECT_EQ(post_apartment_call(home, [&] { ran.push_back({2, GetCurrentThreadId()}); }), TRUE);
  // Nothing runs until the apartment thread pumps.
  EXPECT_TRUE(ran.empty());
  SetEvent(pump);
  apartment.join();
  ASSERT_EQ(ran.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ran[i].first, i + 1);
    EXPECT_EQ(ran[i].second, home);
  }
  // A thread that has ended takes no more calls.
  EXPECT_EQ(post_apartment_call(home, [] {}), FALSE);
  CloseHandle(posted);
  CloseHandle(pump);
}

TEST(Events, ManualResetStaysSetUntilResetAndReleasesEveryWaiter) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++woken;
  });
  EXPECT_TRUE(SetEvent(event));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST(Events, AutoResetWakesOneWaitAndResetsItself) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST(Events, ANameGivesTheSameEventUntilItsLastHandleCloses) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"sip thread ready");
  HANDLE second = CreateEventW(nullptr, FALSE, TRUE, L"sip thread ready");
  EXPECT_EQ(first, second);
  // Opening an existing name ignores the new reset mode and initial state.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // the first creation's state holds
  SetEvent(first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  CloseHandle(first);
  CloseHandle(second);
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, L"sip thread ready");
  // After the last handle closes, the name makes a new, unsignalled event.
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  // Any non-null security attributes make creation fail.
  EXPECT_EQ(CreateEventW(reinterpret_cast<void*>(1), TRUE, FALSE, nullptr), nullptr);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(CriticalSections, AreRecursiveAndExcludeOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] {
    for (int i = 0; i < 10000; ++i) {
      EnterCriticalSection(&section);
      // Re-entry on the same thread must not block; four threads each adding 10000 must give 40000
      // with none lost.
      EnterCriticalSection(&section);
      ++counter;
      LeaveCriticalSection(&section);
      LeaveCriticalSection(&section);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&section);
}

}  // namespace
