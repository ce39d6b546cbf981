// The usage statistics of the client API: statistics blocks for the UI, their batches
// on the communicator thread, and the onboarding ping on the HTTPS worker.
//
// The core's own counts (relay, voice tunnel, peer messages, devices online) are taken
// from the communicator's loop and join every batch and the shutdown flush. Each start
// of the communicator is a batch of its own (ServiceStarts 1, the UI's counters 0), so
// a UI that never submits statistics still reports, as the batch algorithm does after
// every batch.
#include <chrono>

#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "facade/service.h"
#include "platform/deployment.h"
#include "storage/app_paths.h"

namespace tsycore {
namespace {

libcommunicator::event_poster service_poster() {
  return libcommunicator::curl_event_poster(tsy::current_deployment().registration_ca_file);
}

int64_t saturated(uint64_t count) {
  return count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(count);
}

libcommunicator::counter_values core_counts(const libcommunicator::core_usage& usage) {
  using namespace libcommunicator;
  counter_values counts{};
  counts[counter_relay_packets_sent] = saturated(usage.relay_packets_sent);
  counts[counter_relay_packets_received] = saturated(usage.relay_packets_received);
  counts[counter_tunnel_attempts] = saturated(usage.tunnel_attempts);
  counts[counter_tunnel_failures] = saturated(usage.tunnel_failures);
  counts[counter_tunnel_timeouts] = saturated(usage.tunnel_timeouts);
  counts[counter_tunnel_call_seconds] = saturated(usage.tunnel_call_seconds);
  counts[counter_devices_online] = usage.devices_online;
  counts[counter_messages_sent] = saturated(usage.messages_sent);
  counts[counter_messages_forwarded] = saturated(usage.messages_forwarded);
  return counts;
}

}  // namespace

libcommunicator::usage_stats& CTessaryService::usage_statistics() {
  if (!usage_stats_) {
    libcommunicator::usage_stats::options o;
    o.data_dir = libcommunicator::app_data_dir();
    o.stats_host = tsy::current_deployment().stats_host;
    o.poster = service_poster();
    usage_stats_ = std::make_unique<libcommunicator::usage_stats>(std::move(o));
  }
  return *usage_stats_;
}

void CTessaryService::add_core_counts() {
  libcommunicator::core_usage usage;
  if (host_)
    usage = host_->take_usage();
  else if (communicator_)
    usage = communicator_->take_usage();
  usage_statistics().add_counts(core_counts(usage));
}

void CTessaryService::submit_launch_batch() {
  libcommunicator::counter_values launch{};
  launch[libcommunicator::counter_service_starts] = 1;
  usage_statistics().add_counts(launch);
  add_core_counts();
  usage_statistics().submit_batch({});
}

HRESULT CTessaryService::GetStatsBuffer(LONG* bufID, LONG* buffPointer) {
  if (!bufID || !buffPointer) return E_POINTER;
  const auto issued = stats_buffers_.issue();
  if (!issued) return E_OUTOFMEMORY;
  *bufID = static_cast<LONG>(issued->id);
  *buffPointer = static_cast<LONG>(reinterpret_cast<uintptr_t>(issued->block));
  return S_OK;
}

HRESULT CTessaryService::SubmitStats(LONG bufID, ULONG elementsNum) {
  libcommunicator::stats_block_ptr block = stats_buffers_.take(static_cast<uint32_t>(bufID));
  if (!block) return S_FALSE;
  if (!PostThreadMessageW(communicator_thread_.id, WM_CORE_SUBMIT_STATS, reinterpret_cast<WPARAM>(block.get()),
                          static_cast<LPARAM>(elementsNum)))
    return S_FALSE;
  block.release();  // the communicator thread frees it
  return S_OK;
}

void CTessaryService::submit_stats(libcommunicator::stats_block* raw, ULONG elements) {
  libcommunicator::stats_block_ptr block(raw);
  const std::vector<int64_t> batch = libcommunicator::batch_from_block(*block, elements);
  block.reset();
  add_core_counts();
  usage_statistics().submit_batch(batch);
}

HRESULT CTessaryService::OnboardingPing(INT state) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The UI does not wait on the statistics server.
  https_.post([data_dir = libcommunicator::app_data_dir(), host = tsy::current_deployment().stats_host, state,
               now](const libcommunicator::transfer_abort& abort) {
    libcommunicator::send_onboarding_ping(data_dir, host, state, service_poster(), now, abort);
  });
  return S_OK;
}

}  // namespace tsycore
