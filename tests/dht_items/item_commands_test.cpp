// tessary-dht get and put as a user runs them: a tessary-dht swarm on loopback, then
// one-shot commands against it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

namespace {

// Path to the built tool, taken from the build directory macro.
const std::string kTool = std::string(TSY_BINARY_DIR) + "/tools/tessary-dht/tessary-dht";

struct Result {
  int exit_code = -1;
  std::string out;
};

// Runs the tool through the shell with stderr discarded and collects stdout. The exit code is -1
// when popen fails or the tool does not exit normally.
Result RunTool(const std::string& args) {
  Result r;
  FILE* p = ::popen((kTool + " " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  std::array<char, 256> buffer;
  while (std::fgets(buffer.data(), int(buffer.size()), p)) r.out += buffer.data();
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ItemCommands : public ::testing::Test {
 protected:
  // Skips when the tool is not executable. Otherwise it starts a 30-node swarm on a random base
  // port between 43000 and 44999, with stdout discarded. If exec fails, the child exits with 127
  // rather than running the rest of the test.
  void SetUp() override {
    if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "tessary-dht not built";
    port_ = 43000 + int(std::random_device{}() % 2000);
    router_ = "--router 127.0.0.1:" + std::to_string(port_);
    swarm_ = ::fork();
    if (swarm_ == 0) {
      ::freopen("/dev/null", "w", stdout);
      const std::string port = std::to_string(port_);
      ::execl(kTool.c_str(), kTool.c_str(), "--port", port.c_str(), "--count", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let the swarm bootstrap through its first node.
    std::this_thread::sleep_for(std::chrono::seconds(6));
  }
  // Sends SIGTERM to the swarm and waits for it, so no process outlives the test.
  void TearDown() override {
    if (swarm_ > 0) {
      ::kill(swarm_, SIGTERM);
      ::waitpid(swarm_, nullptr, 0);
    }
  }

  int port_ = 0;
  std::string router_;
  pid_t swarm_ = -1;
};

TEST_F(ItemCommands, PutThenGetShowsTheLatestSignedValue) {
  // The seed is 64 characters long; the bad-argument test shows that a 2-character seed is
  // rejected.
  const std::string seed(64, '7');
  const Result first = RunTool("put " + router_ + " --key-seed " + seed + " hello");
  ASSERT_EQ(first.exit_code, 0);
  // A successful put prints only the 40-character target and a newline.
  ASSERT_EQ(first.out.size(), 41u) << first.out;  // the target and a newline
  const std::string target = first.out.substr(0, 40);

  const Result second = RunTool("put " + router_ + " --key-seed " + seed + " again");
  ASSERT_EQ(second.exit_code, 0);
  // The same seed gives the same key, so the second put reports the same target.
  EXPECT_EQ(second.out, first.out);

  const Result got = RunTool("get " + router_ + " " + target);
  EXPECT_EQ(got.exit_code, 0);
  // "5:again" in hex, one above the first put's sequence number.
  EXPECT_EQ(got.out, "seq 2\nvalue 353a616761696e\nsignature verified\n");

  // --seq 10 sets the sequence number directly instead of taking one above the stored value.
  const Result forced = RunTool("put " + router_ + " --key-seed " + seed + " --seq 10 ten");
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(RunTool("get " + router_ + " " + target).out, "seq 10\nvalue 333a74656e\nsignature verified\n");
}

// A 40-zero target that was never put, a 4-character target and a short seed are expected to exit
// 1. A non-numeric --seq and a bare get are expected to exit 2.
TEST_F(ItemCommands, MissingItemAndBadArgumentsFail) {
  EXPECT_EQ(RunTool("get " + router_ + " " + std::string(40, '0')).exit_code, 1);
  EXPECT_EQ(RunTool("get " + router_ + " 1234").exit_code, 1);
  EXPECT_EQ(RunTool("put " + router_ + " --key-seed 12 value").exit_code, 1);
  EXPECT_EQ(RunTool("put " + router_ + " --key-seed " + std::string(64, '1') + " --seq x value").exit_code, 2);
  EXPECT_EQ(RunTool("get").exit_code, 2);
}

}  // namespace
