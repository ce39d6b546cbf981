/*
 * Runs one chain of lookup processes. Each process sends queries through the host, whose listeners
 * keep the manager alive, and calls Complete when it is done; the manager then starts the next
 * process in order. After the last one the manager marks itself finished and calls the listener,
 * then the done callback.
 */
#include "dht/dht_process_manager.h"

#include "platform/log.h"

namespace libcommunicator {
inline namespace dht_processes {

DhtProcessBase::DhtProcessBase(DhtProcessManager& manager)
    : host_(manager.Host()), manager_(manager), nodes_(manager.Nodes()), chain_(manager.Chain()) {}

bool DhtProcessBase::SendTo(DhtLookupNode& node) {
  BencEntity args;
  args.MakeEmptyDict();
  args.InsertBytes("id", std::string_view(reinterpret_cast<const char*>(host_.MyId().data()), 20));
  if (!Arguments(node, args)) return false;
  auto owner = manager_.shared_from_this();
  const node_id_t id = node.id;
  return host_.SendQuery(node.id, node.addr, Method(), std::move(args),
                         [owner, this, id, soft = false](int flags, const DhtReply* reply) mutable {
                           const bool was_soft = soft;
                           if (flags & kDhtSoftTimeout) soft = true;
                           // Outcomes after Complete are dropped, but soft is still updated first.
                           if (complete_) return;
                           OnOutcome(id, flags, reply, was_soft);
                         });
}

void DhtProcessBase::Complete() {
  if (complete_) return;
  complete_ = true;
  manager_.OnProcessComplete(this);
}

DhtProcessManager::DhtProcessManager(DhtProcessHost& host, const node_id_t& target) : host_(host), nodes_(target) {}

DhtProcessManager::~DhtProcessManager() = default;

void DhtProcessManager::Seed() {
  auto add = [&](size_t count, int questionable) {
    for (const auto& [id, addr] : host_.ClosestNodes(Target(), count, questionable)) nodes_.Insert(id, addr);
  };
  add(8, 8);
  // Example: if the first call yields 5 nodes, this asks for 27 more, with no questionable nodes
  // allowed.
  add(32 - nodes_.Size(), 0);
  if (nodes_.Size() == 0) {
    host_.PingRouters();
    add(8, 8);
    add(32 - nodes_.Size(), 0);
  }
}

void DhtProcessManager::AddProcess(std::unique_ptr<DhtProcessBase> process) {
  processes_.push_back(std::move(process));
}

void DhtProcessManager::Start() {
  running_ = 0;
  if (processes_.empty()) {
    OnProcessComplete(nullptr);
    return;
  }
  processes_[0]->Start();
}

void DhtProcessManager::OnProcessComplete(DhtProcessBase* process) {
  if (finished_) return;
  // Only the running process may advance the chain, so a repeated or stale completion is ignored.
  // A null process comes from Start with no processes and goes straight to finishing.
  if (process && (running_ >= processes_.size() || processes_[running_].get() != process)) return;
  ++running_;
  if (running_ < processes_.size()) {
    processes_[running_]->Start();
    return;
  }
  finished_ = true;
  // Stay alive through the callbacks even if they drop the last outside reference.
  auto keep = shared_from_this();
  if (listener_) listener_->ProcessCallback(Target());
  if (done_) done_();
}

}  // namespace dht_processes
}  // namespace libcommunicator
