// One-shot item commands of tessary-dht: join the DHT through the routers, run one get or
// put, print the outcome and exit.
//   tessary-dht get [--router HOST:PORT]... TARGETHEX
//   tessary-dht put [--router HOST:PORT]... --key-seed HEX [--seq N] VALUE
#pragma once

namespace libcommunicator {

// True when argv names an item command.
bool IsItemCommand(int argc, char** argv);
// Runs it; returns the process exit code (0 found / stored, 1 not, 2 usage).
int RunItemCommand(int argc, char** argv);

}  // namespace libcommunicator
