// One worker thread for the prompt's slow jobs (sealing and storing history, desktop
// notifications), so that the thread reading keys never waits for a disk or a bus. Jobs
// run in the order posted; the destructor runs what is still queued, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessary_tool {

class background {
 public:
  background();
  ~background();
  background(const background&) = delete;
  background& operator=(const background&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessary_tool
