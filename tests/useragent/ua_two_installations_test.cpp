// Two installations, each a communicator with its user agent in its own process: once each
// side knows the other's device, presence NOTIFYs show the contact open, a MESSAGE from one
// user agent reaches the other with its id and its status comes back, and a ping is
// answered on its first attempt.
#include "gateway/key_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A useragent_installation process with pipes on its standard input and output.
class installation {
 public:
  // Forks and execs the installation binary named by UA_INSTALLATION, then starts a thread that
  // collects its output lines.
  installation(const fs::path& data, const std::string& user) {
    int in[2], out[2];
    // Pipe in feeds the child's standard input; pipe out carries its standard output back to the
    // test.
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop the write end of its own stdin pipe; otherwise that pipe would never
      // reach end of file and the child's getline loop would not end when the parent closes it.
      close(in[1]);
      close(out[0]);
      const std::string dir = data.string();
      execl(UA_INSTALLATION, UA_INSTALLATION, "--data-dir", dir.c_str(), "--user", user.c_str(), nullptr);
      // Reached only if execl fails; the parent then sees end of file and no lines.
      _exit(127);
    }
    // The parent closes the child's ends so that read returns 0 once the child exits, which lets
    // reader_ finish.
    close(in[0]);
    close(out[1]);
    // to_ is buffered, so send flushes after each line.
    to_ = fdopen(in[1], "w");
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  // Asks the child to quit and closes its stdin as well, which also ends its input loop. It then
  // polls every 20 ms for up to 20 seconds before killing the child. The reader is joined only
  // after the child is gone, because its read ends only when the child's write end closes.
  ~installation() {
    send("quit");
    fclose(to_);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    reader_.join();
    close(from_);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // The first line (since the start) that begins with `prefix`; empty on timeout.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock guard(lock_);
    std::string found;
    // Lines are never consumed, so a repeated call with the same prefix returns the same line
    // again.
    changed_.wait_for(guard, timeout, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  // Splits the byte stream on newlines. A trailing fragment with no newline at end of file is
  // never stored.
  void read_lines() {
    std::string partial;
    char buffer[4096];
    ssize_t n;
    while ((n = read(from_, buffer, sizeof buffer)) > 0) {
      partial.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard guard(lock_);
          lines_.push_back(partial.substr(0, end));
        }
        changed_.notify_all();
        partial.erase(0, end + 1);
      }
    }
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

struct identity {
  std::string key, installation_id;
  int dht_port = 0;
};

// Parses "ready KEY INSTALLATION_ID DHT_PORT". On a timeout the string is empty and the fields
// keep their defaults, which the key-length checks then catch.
identity ready(installation& i) {
  std::istringstream in(i.wait_for("ready "));
  std::string word;
  identity id;
  in >> word >> id.key >> id.installation_id >> id.dht_port;
  return id;
}

TEST(TwoInstallations, PresenceArrivesAndAMessageAndItsStatusTravelBetweenUserAgents) {
  // The directory name carries the process id so that concurrent test processes do not share data
  // directories; it is cleared before and after the test.
  const fs::path root = fs::temp_directory_path() / ("tessary-two-ua-" + std::to_string(::getpid()));
  fs::remove_all(root);
  {
    // The inner scope destroys both installations, waiting for their processes, before the data
    // directories are removed.
    installation a(root / "a", "alice"), b(root / "b", "bob");
    const identity alice = ready(a), bob = ready(b);
    ASSERT_EQ(alice.key.size(), 64u);
    ASSERT_EQ(bob.key.size(), 64u);

    a.send("subscribe " + bob.key);
    b.send("subscribe " + alice.key);
    EXPECT_FALSE(a.wait_for("subscribed " + bob.key + " 200").empty());
    EXPECT_FALSE(b.wait_for("subscribed " + alice.key + " 200").empty());
    // Before either side knows the other's device, the contact is reported closed.
    EXPECT_FALSE(a.wait_for("presence " + bob.key + " closed").empty());

    // Each side learns the other's device (the presence record's job once it is in the DHT).
    const auto a_key = *libcommunicator::decode_key_text(alice.key);
    const auto b_key = *libcommunicator::decode_key_text(bob.key);
    // The device id comes from device_id_for with the peer's installation id and this side's own
    // key, and the port is the peer's DHT port from its ready line.
    a.send("device " + bob.key + " " + std::to_string(libcommunicator::device_id_for(bob.installation_id, a_key)) +
           " " + std::to_string(bob.dht_port));
    b.send("device " + alice.key + " " +
           std::to_string(libcommunicator::device_id_for(alice.installation_id, b_key)) + " " +
           std::to_string(alice.dht_port));
    EXPECT_FALSE(a.wait_for("presence " + bob.key + " open").empty());
    EXPECT_FALSE(b.wait_for("presence " + alice.key + " open").empty());

    a.send("message " + bob.key + " 4242 hello bob, from alice");
    // The whole line is compared, so the id 4242 and the text with its spaces and comma must
    // arrive unchanged.
    EXPECT_EQ(b.wait_for("received " + alice.key), "received " + alice.key + " 4242 hello bob, from alice");
    EXPECT_EQ(a.wait_for("status 4242"), "status 4242 0");

    b.send("message " + alice.key + " 7 and back");
    EXPECT_EQ(a.wait_for("received " + bob.key), "received " + bob.key + " 7 and back");
    EXPECT_EQ(b.wait_for("status 7"), "status 7 0");

    a.send("ping " + bob.key + " 55");
    // Expects status 0, the transaction 55 echoed back, and a retried flag of 0.
    EXPECT_EQ(a.wait_for("ping " + bob.key), "ping " + bob.key + " 0 55 0");
  }
  fs::remove_all(root);
}

}  // namespace
