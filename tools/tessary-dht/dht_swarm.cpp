/*
 * Runs a set of DHT nodes on one io_context: Start binds a UDP socket per node in order, creates
 * the node with callbacks that save and load its state file, gives it its routers and arms its
 * receive loop, then arms one shared one-second tick. Each receive hands the datagram to its node
 * and re-arms itself. Stop sets stopped_, cancels the timer, shuts every node down and closes its
 * socket, which ends both loops. Host ties each node to its socket, receive buffer, sender and
 * state path.
 */
#include "tools/tessary-dht/dht_swarm.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "bencode/bencode.h"
#include "dht/sock_addr_asio.h"
#include "platform/log.h"

namespace libcommunicator {

namespace ip = boost::asio::ip;

std::optional<SockAddr> ParseV4Endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  try {
    const unsigned long port = std::stoul(text.substr(colon + 1));
    // Port 0 is rejected as not a usable endpoint.
    if (port == 0 || port > 65535) return std::nullopt;
    return SockAddr::FromV4(address.to_uint(), uint16_t(port));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct DhtSwarm::Host {
  explicit Host(boost::asio::io_context& io) : socket(io) {}

  SockAddr GetBindAddr() const {
    boost::system::error_code ec;
    auto e = socket.local_endpoint(ec);
    return ec ? SockAddr{} : ToSockAddr(e);
  }

  ip::udp::socket socket;
  // Declared after socket so that the socket is constructed before the sender takes it.
  udp_socket_sender out{socket};  // the node sends through it
  std::array<uint8_t, 2000> buffer{};
  ip::udp::endpoint sender;
  std::unique_ptr<IDht> dht;
  std::string state_path;
};

DhtSwarm::DhtSwarm(boost::asio::io_context& io, DhtSwarmOptions options)
    : io_(io), options_(std::move(options)), timer_(io) {}

DhtSwarm::~DhtSwarm() = default;

IDht& DhtSwarm::Node(size_t i) { return *nodes_[i]->dht; }

SockAddr DhtSwarm::Address(size_t i) const { return nodes_[i]->GetBindAddr(); }

std::vector<int> DhtSwarm::BootstrapStates() const {
  std::vector<int> states;
  for (const auto& n : nodes_) states.push_back(n->dht->BootstrapState());
  return states;
}

void DhtSwarm::Start() {
  const auto address = ip::make_address(options_.bind);
  for (int i = 0; i < options_.count; ++i) {
    auto node = std::make_unique<Host>(io_);
    // Example: base 10000 with 3 nodes binds 10000, 10001 and 10002; base 0 lets the system choose
    // each port.
    const uint16_t port = options_.port == 0 ? 0 : uint16_t(options_.port + i);
    const ip::udp::endpoint at(address, port);
    node->socket.open(at.protocol());
    node->socket.bind(at);
    // The port actually bound names the state file, which matters when ports are ephemeral.
    const uint16_t bound = node->socket.local_endpoint().port();
    if (!options_.data_dir.empty()) node->state_path = options_.data_dir + "/dht-" + std::to_string(bound) + ".dat";
    // Host lives in a unique_ptr, so its address stays fixed when nodes_ grows and the callbacks
    // can keep the raw pointer.
    Host* raw = node.get();
    auto save = [raw](const uint8_t* data, size_t length) {
      if (raw->state_path.empty()) return;
      std::ofstream out(raw->state_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), std::streamsize(length));
      if (!out) tsy::log("failed to write to \"%s\"", raw->state_path.c_str());
    };
    auto load = [raw](BencEntity& state) {
      if (raw->state_path.empty()) return;
      std::ifstream in(raw->state_path, std::ios::binary);
      if (!in) return;
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // An empty or undecodable file leaves a cleared state, so the node starts fresh.
      if (bytes.empty() || !Decode(bytes.data(), state, bytes.data() + bytes.size())) state.Clear();
    };
    raw->dht = CreateDht(&raw->out, &raw->out, save, load);
    raw->dht->SetVersion("ct", 0, 1);
    std::vector<SockAddr> routers = options_.routers;
    // Without routers, the first node of the swarm is the others' router.
    if (routers.empty() && i > 0) routers.push_back(nodes_[0]->GetBindAddr());
    for (const auto& r : routers) raw->dht->AddRouter(r);
    raw->dht->Enable(true, 0);
    nodes_.push_back(std::move(node));
    Receive(*raw);
  }
  ScheduleTick();
}

void DhtSwarm::Receive(Host& node) {
  node.socket.async_receive_from(
      boost::asio::buffer(node.buffer), node.sender, [this, &node](const boost::system::error_code& ec, size_t n) {
        // Closing the socket in Stop ends the loop with these codes; any other error skips the
        // datagram and re-arms.
        if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor || stopped_) return;
        if (!ec) node.dht->HandleDatagram(&node.out, node.buffer.data(), n, ToSockAddr(node.sender));
        Receive(node);
      });
}

void DhtSwarm::ScheduleTick() {
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait reports an error, which is how Stop ends the tick loop.
    if (ec || stopped_) return;
    for (auto& n : nodes_) n->dht->Tick();
    ScheduleTick();
  });
}

void DhtSwarm::Stop() {
  // A second Stop does nothing.
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  for (auto& n : nodes_) {
    n->dht->Shutdown();
    boost::system::error_code ec;
    // The error_code form keeps a failed close from throwing.
    n->socket.close(ec);
  }
}

void DhtSwarm::DumpTables() {
  for (auto& n : nodes_) {
    n->dht->DumpTable();
    tsy::log("tessary-dht: node %s bootstrap state %d, %d nodes", n->GetBindAddr().ToString().c_str(),
             n->dht->BootstrapState(), n->dht->NodeCount());
  }
}

}  // namespace libcommunicator
