// tessary-dht as a user runs it: 51 nodes on consecutive loopback ports (the first is the
// others' router), SIGUSR1 dumps every table with each node's bootstrap state, SIGTERM
// saves one state file per node and exits cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A base port whose next 51 ports are free right now.
int FreeBasePort() {
  std::mt19937 rng(unsigned(::getpid()));
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = 30000 + int(rng() % 25000);
    bool free = true;
    for (int i = 0; i < 51 && free; ++i) {
      boost::asio::ip::udp::socket s(io);
      boost::system::error_code ec;
      s.open(boost::asio::ip::udp::v4(), ec);
      s.bind({boost::asio::ip::make_address_v4("127.0.0.1"), uint16_t(base + i)}, ec);
      free = !ec;
    }
    if (free) return base;
  }
  return 0;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TessaryDhtTool, SwarmBootstrapsDumpsAndSavesOnSignals) {
  const int base = FreeBasePort();
  ASSERT_NE(base, 0);
  const fs::path dir = fs::temp_directory_path() / ("tsy-dht-tool-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "out.log";
  const std::string exe = TSY_BINARY_DIR "/tools/tessary-dht/tessary-dht";
  const std::string port = std::to_string(base);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    execl(exe.c_str(), exe.c_str(), "--bind", "127.0.0.1", "--port", port.c_str(), "--count", "51", "--data-dir",
          dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  const std::string marker = "bootstrap state ";
  int bootstrapped = 0;
  for (int round = 0; round < 40 && bootstrapped < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string text = ReadFile(log);
    // The last 51 state lines are the latest dump.
    std::vector<int> states;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
      states.push_back(std::atoi(text.c_str() + at + marker.size()));
    if (states.size() < 51) continue;
    bootstrapped = int(std::count(states.end() - 51, states.end(), -2));
  }
  EXPECT_EQ(bootstrapped, 50);  // every node but the router

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int files = 0;
  for (int i = 0; i < 51; ++i) files += fs::exists(dir / ("dht-" + std::to_string(base + i) + ".dat"));
  EXPECT_EQ(files, 51);
  fs::remove_all(dir);
}

}  // namespace
