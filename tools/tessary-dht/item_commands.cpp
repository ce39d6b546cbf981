/*
 * Implements the get and put command lines: Parse reads the options, then RunItemCommand turns the
 * hex target or key seed into the 20-byte item target, collects routers (the deployment's when
 * none are given), starts a one-node swarm on an ephemeral port, waits for it to join and runs one
 * DHT get or put, driving the io_context through RunUntil. Results go to standard output, logs and
 * errors to standard error; the exit status is 0 on success, 1 on failure and 2 on bad usage.
 */
#include "tools/tessary-dht/item_commands.h"

#include <utility>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "dht/item_operations.h"
#include "platform/deployment.h"
#include "platform/log.h"
#include "tools/tessary-dht/dht_swarm.h"

namespace libcommunicator {
namespace {

constexpr auto kJoinTimeout = std::chrono::seconds(20);
constexpr auto kOperationTimeout = std::chrono::seconds(60);

// Returns exit status 1 so callers can write return Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "tessary-dht: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tessary-dht get [--router HOST:PORT]... TARGETHEX\n"
               "       tessary-dht put [--router HOST:PORT]... --key-seed HEX [--seq N] VALUE\n");
  return 2;
}

// Needs exactly two hex digits per byte, either case; e.g. "0aFf" with 2 bytes gives {0x0a, 0xff}.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text, size_t bytes) {
  if (text.size() != 2 * bytes) return std::nullopt;
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      // The first digit of a pair is the high nibble.
      v = v * 16 + d;
    }
    out[i] = uint8_t(v);
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Arguments {
  std::string command;
  std::vector<std::string> routers;
  std::string key_seed;
  std::optional<int64_t> seq;
  std::string positional;
  // Tracked apart from positional because an empty argument is a valid positional.
  bool has_positional = false;
};

std::optional<Arguments> Parse(int argc, char** argv) {
  Arguments a;
  // Requires argc >= 2, which IsItemCommand checks.
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option lacking its value falls through and is rejected, as are --key-seed and --seq on
    // get.
    const bool has_value = i + 1 < argc;
    if (arg == "--router" && has_value) {
      a.routers.push_back(argv[++i]);
    } else if (arg == "--key-seed" && has_value && a.command == "put") {
      a.key_seed = argv[++i];
    } else if (arg == "--seq" && has_value && a.command == "put") {
      try {
        size_t used = 0;
        const std::string value = argv[++i];
        a.seq = std::stoll(value, &used);
        // Rejects trailing characters such as "5x", and zero or negative numbers.
        if (used != value.size() || *a.seq <= 0) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else if (!a.has_positional && (arg.empty() || arg[0] != '-' || arg == "-")) {
      a.positional = arg;
      a.has_positional = true;
    } else {
      return std::nullopt;
    }
  }
  if (!a.has_positional) return std::nullopt;
  return a;
}

// Runs the io_context until `done` or the deadline; true when done.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Short slices let done() be checked often; run_for leaves the context stopped once it runs
    // out of work, so it is restarted before the next slice.
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace

bool IsItemCommand(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string command = argv[1];
  return command == "get" || command == "put";
}

int RunItemCommand(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) return Usage();

  item_hash_t target{};
  item_key_t key{};
  item_secret_t secret;
  if (args->command == "get") {
    auto bytes = FromHex(args->positional, 20);
    if (!bytes) return Fail("TARGETHEX must be 40 hex digits");
    std::copy(bytes->begin(), bytes->end(), target.begin());
  } else {
    auto seed = FromHex(args->key_seed, 32);
    if (!seed) return Fail("--key-seed must be 64 hex digits");
    // The target of a put is the SHA-1 of the public key derived from the seed, so the same seed
    // always addresses the same item.
    Ed25519KeyPairFromSeed(std::span<const uint8_t, 32>(seed->data(), 32), key, secret);
    // The seed copy is wiped once the key pair has been derived.
    sodium_memzero(seed->data(), seed->size());
    target = Sha1(key);
  }

  DhtSwarmOptions options;
  // One node on an ephemeral port, so several runs can coexist on one machine.
  options.port = 0;
  options.count = 1;
  if (args->routers.empty()) {
    for (const auto& [host, port] : tsy::current_deployment().routers)
      args->routers.push_back(host + ":" + std::to_string(port));
  }
  for (const std::string& text : args->routers) {
    auto router = ParseV4Endpoint(text);
    if (!router) return Fail("router must be an IPv4 address and port: \"" + text + "\"");
    options.routers.push_back(*router);
  }
  if (options.routers.empty()) return Fail("no router given");

  // Only the outcome goes to standard output.
  tsy::set_log_sink([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  boost::asio::io_context io;
  DhtSwarm swarm(io, options);
  try {
    swarm.Start();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  IDht& node = swarm.Node(0);
  // Waits up to kJoinTimeout for BootstrapState() to return -2; if it never does, the command
  // still goes on as long as the node knows at least one other node.
  if (!RunUntil(
          io, [&] { return node.BootstrapState() == -2; }, kJoinTimeout) &&
      node.NodeCount() == 0)
    return Fail("could not join the DHT through the router");

  int exit_code = 1;
  bool finished = false;
  if (args->command == "get") {
    DhtGetItem(node, target, [&](const DhtFoundItem& item) {
      // finished is set even when nothing was found, leaving exit_code at 1.
      finished = true;
      if (!item.found) return;
      std::printf("seq %lld\nvalue %s\nsignature %s\n", static_cast<long long>(item.seq), ToHex(item.value).c_str(),
                  item.verified ? "verified" : "not verified");
      exit_code = 0;
    });
    if (!RunUntil(
            io, [&] { return finished; }, kOperationTimeout))
      return Fail("get timed out");
    if (exit_code != 0) std::fprintf(stderr, "tessary-dht: no item found for %s\n", args->positional.c_str());
  } else {
    // The value is sent in bencoded string form, e.g. "hello" becomes "5:hello".
    const std::string value = std::to_string(args->positional.size()) + ":" + args->positional;
    DhtPutOptions put;
    put.seq = args->seq;
    put.done = [&](bool stored) {
      finished = true;
      // The exit status follows the stored flag passed to done.
      exit_code = stored ? 0 : 1;
    };
    DhtPutItem(
        node, key, secret,
        [&value](std::vector<uint8_t>& buffer, int64_t) { buffer.assign(value.begin(), value.end()); }, std::move(put));
    if (!RunUntil(
            io, [&] { return finished; }, kOperationTimeout))
      return Fail("put timed out");
    if (exit_code == 0)
      std::printf("%s\n", ToHex(target).c_str());
    else
      std::fprintf(stderr, "tessary-dht: put had no answers\n");
  }
  std::fflush(stdout);
  // Stop runs before the log sink is reset, so any logging during shutdown still goes to standard
  // error.
  swarm.Stop();
  tsy::set_log_sink({});
  return exit_code;
}

}  // namespace libcommunicator
