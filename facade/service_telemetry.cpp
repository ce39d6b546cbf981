// The usage statistics of the client API: statistics blocks for the UI, their batches
// on the communicator thread, and the onboarding ping on the HTTPS worker.
#include <chrono>

#include "facade/service.h"
#include "platform/deployment.h"
#include "storage/app_paths.h"

namespace tsycore {
namespace {

libcommunicator::event_poster service_poster() {
  return libcommunicator::curl_event_poster(tsy::current_deployment().registration_ca_file);
}

}  // namespace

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
  if (!usage_stats_) {
    libcommunicator::usage_stats::options o;
    o.data_dir = libcommunicator::app_data_dir();
    o.stats_host = tsy::current_deployment().stats_host;
    o.poster = service_poster();
    usage_stats_ = std::make_unique<libcommunicator::usage_stats>(std::move(o));
  }
  usage_stats_->submit_batch(batch);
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
