// The directory commands of the tessary program, each a separate process going through
// the service object, against a registrar on loopback: two installations sign up,
// verify, find each other, invite, fetch invitations; an identity moves by export and
// import.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "directory/digest.h"
#include "tests/directory/registrar_fixture.h"

// The process environment, passed on to each spawned tessary process.
extern char** environ;

namespace {

using tsy::test::RegistrarTest;

// Exit code (-1 when the program could not run or did not exit normally) and everything written to
// stdout.
struct outcome {
  int status = -1;
  std::string out;
};

// The child's stdout goes to the pipe's write end, and the read end is closed in the child. The
// parent closes its write end so read sees end-of-file once the child exits. All output is read
// before waitpid, so a child filling the pipe cannot stall. If spawning fails, status stays -1 and
// out is whatever was read.
outcome run_tessary(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> all = {TSY_TESSARY_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  outcome result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class TessaryDirectory : public RegistrarTest {
 protected:
  // Writes the fixture's current deployment to a file: URL, CA file and the 32-byte authority key
  // as 64 lower-case hex characters. Each child process then reaches the same registrar.
  void SetUp() override {
    RegistrarTest::SetUp();
    if (IsSkipped()) return;
    deployment_file_ = root_ / "deployment.conf";
    std::ofstream out(deployment_file_);
    const auto& d = tsy::current_deployment();
    out << "registration_url = " << d.registration_url << "\n"
        << "registration_ca_file = " << d.registration_ca_file << "\n"
        << "authority_public_key = " << libcommunicator::lower_hex(d.authority_public_key.data(), 32) << "\n";
  }
  // Each home name becomes its own data directory under root_, that is, a separate installation.
  outcome tessary(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", (root_ / home).string(), "--deployment", deployment_file_.string()});
    return run_tessary(args);
  }
  // whoami prints the user's key; the trailing newlines are stripped so the text compares with
  // find's output.
  std::string key_of(const std::string& home, const std::string& user) {
    auto r = tessary(home, {"whoami", user});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::filesystem::path deployment_file_;
};

TEST_F(TessaryDirectory, SignUpVerifyFindInviteAndMoveAnIdentity) {
  const std::string ann_id = "email:ann@example.com";
  const std::string bob_id = "phone:+15550100";
  ASSERT_EQ(tessary("ann", {"signup", "ann", ann_id}).status, 0);
  ASSERT_EQ(tessary("ann", {"verify", "ann", code_for(ann_id)}).status, 0);
  ASSERT_EQ(tessary("bob", {"signup", "bob", bob_id}).status, 0);
  // A malformed code (seven characters) ends with exit status 8, and the sign-up stays open for
  // the right code.
  EXPECT_EQ(tessary("bob", {"verify", "bob", "000000x"}).status, 8);
  ASSERT_EQ(tessary("bob", {"verify", "bob", code_for(bob_id)}).status, 0);
  const std::string ann_key = key_of("ann", "ann");
  const std::string bob_key = key_of("bob", "bob");
  // 64 hex characters, that is, a 32-byte key.
  ASSERT_EQ(ann_key.size(), 64u);

  const outcome one = tessary("bob", {"find", "bob", ann_id});
  EXPECT_EQ(one.status, 0);
  // One line per identity: the identity, a space, the key.
  EXPECT_EQ(one.out, ann_id + " " + ann_key + "\n");
  const outcome several = tessary("ann", {"find", "ann", "email:nobody@example.com", bob_id});
  // Status 1 when any identity is not found; the identities that are found are still printed, in
  // argument order.
  EXPECT_EQ(several.status, 1);
  EXPECT_EQ(several.out, "email:nobody@example.com nothing found\n" + bob_id + " " + bob_key + "\n");

  EXPECT_EQ(tessary("ann", {"invite", "ann", bob_key, bob_id, "--inviter", ann_id, "--message", "hello bob"}).status,
            0);
  // An inviter identity Ann holds no certificate for gives exit status 2.
  EXPECT_EQ(tessary("ann", {"invite", "ann", bob_key, bob_id, "--inviter", "email:other@example.com"}).status, 2);
  const outcome received = tessary("bob", {"invites", "bob"});
  EXPECT_EQ(received.status, 0);
  // Each invitation line holds the inviter key, the identity and the message.
  EXPECT_EQ(received.out, ann_key + " " + ann_id + " hello bob\n");
  EXPECT_EQ(tessary("bob", {"invites", "bob"}).out, "no new invitations for bob\n") << "delivered once";

  const outcome exported = tessary("ann", {"export", "ann"});
  ASSERT_EQ(exported.status, 0);
  std::string hex = exported.out;
  // export ends its hex output with a newline, which must go before the text is passed to import.
  hex.pop_back();
  EXPECT_EQ(tessary("elsewhere", {"import", hex}).status, 0);
  // The imported identity has the same key in a fresh installation.
  EXPECT_EQ(key_of("elsewhere", "ann"), ann_key);
  EXPECT_EQ(tessary("elsewhere", {"export", "nobody"}).status, 1);
  EXPECT_EQ(tessary("elsewhere", {"verify", "carol", "123456"}).status, 1) << "no sign-up to verify";
  EXPECT_EQ(tessary("elsewhere", {"invite", "ann"}).status, 2) << "usage";
}

}  // namespace
