// A thread's message queue: post from any thread, the owner blocks in get() until a
// message arrives (the stand-in for a Windows thread message loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tsy {

template <typename Message>
class message_queue {
 public:
  void post(Message message) {
    {
      std::lock_guard guard(lock_);
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
  }

  Message get() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [this] { return !messages_.empty(); });
    return pop(guard);
  }

  std::optional<Message> get_for(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    if (!ready_.wait_for(guard, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
    return pop(guard);
  }

 private:
  Message pop(std::unique_lock<std::mutex>&) {
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Message> messages_;
};

}  // namespace tsy
