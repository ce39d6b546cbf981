// One running program per data folder: an exclusive flock on "tessary.lock" in the
// folder, held for the life of the object, with the holder's process id written inside
// so that a refused second program can name it.
#pragma once

#include <filesystem>
#include <string>

namespace tessary_tool {

class folder_lock {
 public:
  explicit folder_lock(const std::filesystem::path& folder);
  ~folder_lock();
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

  bool held() const { return held_; }
  // Why the lock is not held, in one line.
  const std::string& reason() const { return reason_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string reason_;
};

}  // namespace tessary_tool
