/*
 * Implements the service object. Construction starts the communicator thread. The UI's calls
 * return at once: each posts a thread message to the communicator or SIP thread, or reads one of
 * three locked stores. User-agent callbacks fill those stores and post window messages. Worker ids
 * stay zero until a thread owns a message queue, so posts made before then fail. Start must come
 * before RegisterUser and UserSubscribe do anything. The last Release stops both threads and waits
 * for each within a bound; it deletes the object only if every thread, and the HTTPS worker, ended
 * in time.
 */
#include "facade/service.h"

#include "communicator/communicator.h"
#include "communicator/communicator_host.h"
#include "platform/log.h"
#include "storage/keys.h"
#include "storage/settings_file.h"
#include "telemetry/crash_ping.h"

#include <chrono>
#include <new>

namespace tsycore {

namespace {

// Turns a thread bound into the DWORD millisecond count that WaitForSingleObject takes; for
// example, communicator_thread_bound of 45 s gives 45000.
DWORD wait_milliseconds(std::chrono::seconds bound) {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
}

// A failing contact is re-subscribed after its first and second failures; the third raises
// WM_NOTIFY_SUBSCRIBE_FAILED and leaves the entry for PopSubscribeError.
constexpr int subscribe_failures_before_giving_up = 3;
// GetSubscribeStatus also reports this value for any key with no recorded failure.
constexpr int32_t subscribe_ok = 200;

// Only the three ports are compared, so two Starts that differ only in window or callbacks count
// as the same setup.
bool same_ports(const ua_settings& a, const ua_settings& b) {
  return a.own_port == b.own_port && a.communicator_port == b.communicator_port && a.media_port == b.media_port;
}

}  // namespace

// ---- creation and destruction ----

CTessaryService::CTessaryService() {
  // The sections exist before any thread can call in. module_lock is balanced by module_unlock in
  // destroy.
  InitializeCriticalSection(&subscriptions_lock_);
  InitializeCriticalSection(&notifications_lock_);
  InitializeCriticalSection(&messages_lock_);
  module_lock();
}

// Runs only through destroy's delete. The finished events are the ones start_worker kept; it
// closes the ready events itself.
CTessaryService::~CTessaryService() {
  DeleteCriticalSection(&subscriptions_lock_);
  DeleteCriticalSection(&notifications_lock_);
  DeleteCriticalSection(&messages_lock_);
  if (communicator_thread_.finished) CloseHandle(communicator_thread_.finished);
  if (sip_thread_.finished) CloseHandle(sip_thread_.finished);
}

// references_ starts at 1. QueryInterface adds the caller's reference and the Release below drops
// the creation one. On any failure the count reaches zero, and destroy deletes the object,
// stopping a thread that final_construct started.
HRESULT CTessaryService::create_instance(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  CTessaryService* created = new (std::nothrow) CTessaryService;
  if (!created) return E_OUTOFMEMORY;
  HRESULT hr = created->final_construct();
  if (SUCCEEDED(hr)) hr = created->QueryInterface(riid, object);
  created->Release();
  return hr;
}

HRESULT CTessaryService::final_construct() {
  // Once this returns, communicator_thread_.id is set, so later posts to it have a queue to land
  // in.
  if (!start_worker(communicator_thread_, [this](HANDLE ready) { communicator_thread_body(ready); })) return E_FAIL;
  return S_OK;
}

// The body must SetEvent(ready): the infinite wait below returns only then. Both events are
// manual-reset, so a signal stays set for any later wait.
bool CTessaryService::start_worker(worker& w, std::function<void(HANDLE ready)> body) {
  // Unnamed: two objects starting at once must not see each other's signal.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready || !finished) {
    if (ready) CloseHandle(ready);
    if (finished) CloseHandle(finished);
    return false;
  }
  // Start joins a previous thread before reusing its worker, so its finished event can be closed
  // and replaced here. The id goes back to 0, so posts fail until the new thread sets it.
  if (w.finished) CloseHandle(w.finished);
  w.finished = finished;
  w.id = 0;
  try {
    // finished is set only after the body returns; destroy waits on it with a bound before
    // joining.
    w.thread = std::thread([body = std::move(body), ready, finished] {
      body(ready);
      SetEvent(finished);
    });
  } catch (const std::system_error& e) {
    // The new finished event stays in w.finished and is closed by the destructor; only ready is
    // closed here.
    tsy::log("failed to create a service thread: %s", e.what());
    CloseHandle(ready);
    return false;
  }
  // After this wait the thread has published its id and has a message queue, because both happen
  // before it signals.
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  return true;
}

void CTessaryService::destroy() {
  // Both ids are read first; a zero id means that thread never got a queue, and nothing is posted
  // to it.
  const DWORD core = communicator_thread_.id, sip = sip_thread_.id;
  {
    // A shutdown that is running already (a Stop) is brought forward as well.
    std::lock_guard guard(communicator_lock_);
    // The lock keeps the communicator from being dropped or replaced while it is asked to stop
    // within release_shutdown_grace.
    if (communicator_) communicator_->stop(release_shutdown_grace);
  }
  if (core) {
    // WM_CORE_STOP is handled before WM_QUIT, so the communicator stops through the loop's usual
    // path before the loop ends.
    PostThreadMessageW(core, WM_CORE_STOP, 0, 0);
    PostThreadMessageW(core, WM_QUIT, 0, 0);
  }
  if (sip) PostThreadMessageW(sip, WM_QUIT, 0, 0);
  module_unlock();

  // Requests in progress end at once; those the communicator thread still hands over
  // answer failure on that thread.
  bool ended = https_.stop(https_worker_bound);

  // The user agent calls into the stores until the SIP thread has ended, and the
  // communicator thread posts until it has stopped the communicator.
  for (worker* w : {&communicator_thread_, &sip_thread_}) {
    if (!w->thread.joinable()) continue;
    // Each thread has its own bound: 45 s for the communicator thread and 15 s for the SIP thread.
    // A timeout on the first does not skip the wait for the second.
    const auto bound = w == &communicator_thread_ ? communicator_thread_bound : sip_thread_bound;
    if (WaitForSingleObject(w->finished, wait_milliseconds(bound)) == WAIT_OBJECT_0) {
      w->thread.join();
    } else {
      ended = false;
    }
  }
  // The HTTPS worker missing its bound, or any thread missing its bound, leaves the object
  // allocated. The threads are detached so their std::thread members can be dropped.
  if (!ended) {
    // Freeing the stores under a live thread would be worse than keeping them.
    tsy::log("service threads did not end in time; the service object stays in memory");
    if (communicator_thread_.thread.joinable()) communicator_thread_.thread.detach();
    if (sip_thread_.thread.joinable()) sip_thread_.thread.detach();
    return;
  }
  delete this;
}

// ---- IUnknown and IDispatch ----

HRESULT CTessaryService::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  // One ITessaryService pointer answers all three IIDs, so IUnknown always gives the same address.
  // IClientNotify and IClientUtil are never handed out here.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITessaryService) {
    *object = static_cast<ITessaryService*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IConnectionPointContainer) {
    *object = static_cast<IConnectionPointContainer*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CTessaryService::AddRef() { return ++references_; }

// The decremented value is kept locally because destroy may already have deleted this.
ULONG CTessaryService::Release() {
  const ULONG left = --references_;
  if (left == 0) destroy();
  return left;
}

// ---- window messages ----

void CTessaryService::notify_ui(UINT message, WPARAM wParam, LPARAM lParam) {
  // The event is queued first, so that it has run by the time a reader gets the message.
  raise_event(message, wParam, lParam);
  // notification_window_ holds whatever Start or SetNotificationHandle stored last, read
  // atomically from any thread.
  PostMessageW(notification_window_.load(), message, wParam, lParam);
}

// Takes ownership of command. On success the SIP thread deletes it after handling; with no thread
// id or a failed post it is deleted here.
bool CTessaryService::post_to_sip(UINT message, UaCommand* command) {
  const DWORD sip = sip_thread_.id;
  if (sip && PostThreadMessageW(sip, message, reinterpret_cast<WPARAM>(command), 0)) return true;
  delete command;
  return false;
}

// ---- the communicator thread ----

void CTessaryService::make_communicator() {
  // The communicator is built outside the lock. It is installed together with its host, so a
  // locked reader sees either neither or both.
  auto made = std::make_unique<libcommunicator::communicator>();
  std::lock_guard guard(communicator_lock_);
  communicator_ = std::move(made);
  host_ = std::make_unique<libcommunicator::communicator_host>(*communicator_);
}

// The host goes first because it refers to *communicator_. The communicator itself is destroyed
// when gone leaves scope, after the lock is released, so destroy's locked stop does not wait on
// that teardown.
void CTessaryService::drop_communicator() {
  std::unique_ptr<libcommunicator::communicator> gone;
  {
    std::lock_guard guard(communicator_lock_);
    host_.reset();
    gone = std::move(communicator_);
  }
}

void CTessaryService::reload_identities() {
  // Before the thread has an id the post fails, and nothing is reloaded.
  PostThreadMessageW(communicator_thread_.id, WM_CORE_RELOAD_IDENTITIES, 0, 0);
}

void CTessaryService::communicator_thread_body(HANDLE ready) {
  try {
    // A failed creation is only logged; the thread still runs, and start_communicator tries to
    // create the communicator again.
    make_communicator();
  } catch (const std::exception& e) {
    tsy::log("failed to create the communicator: %s", e.what());
  }
  MSG msg;
  // The peek makes the system create this thread's message queue before its id is published.
  // Without it, a PostThreadMessageW sent in between could fail.
  PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE);
  communicator_thread_.id = GetCurrentThreadId();
  SetEvent(ready);

  // The loop ends on WM_QUIT (0) and on error (-1). Each message's exceptions are caught so one
  // failure does not end the thread.
  while (GetMessageW(&msg, 0, 0) > 0) {
    try {
      switch (msg.message) {
        case WM_CORE_START:
          // Fatal signals from here on send the crash ping and end the process.
          libcommunicator::install_crash_handler();
          {
            // started goes out as wParam: 0 for done, 3 for already_running. The launch batch is
            // submitted only on a fresh start.
            const core_result started = start_communicator();
            notify_ui(WM_NOTIFY_STARTED, static_cast<WPARAM>(started), 0);
            if (started == core_result::done) submit_launch_batch();
          }
          break;
        case WM_CORE_STOP:
          https_.cancel();
          stop_communicator();
          notify_ui(WM_NOTIFY_STOPPED, 0, 0);
          break;
        case WM_CORE_SUBMIT_STATS:
          submit_stats(reinterpret_cast<libcommunicator::stats_block*>(msg.wParam), static_cast<ULONG>(msg.lParam));
          break;
        case WM_CORE_ONLINE_STATUS:
          // wParam 1 means online; any other value ChangeOnlineStatus passes means offline.
          if (communicator_)
            communicator_->on_connectivity_changed(msg.wParam == 1 ? libcommunicator::connectivity_state::online
                                                                   : libcommunicator::connectivity_state::offline);
          break;
        case WM_CORE_RELOAD_IDENTITIES:
          // communicator_ exists whenever host_ does, since the two are set and reset together.
          if (host_ && host_->running()) communicator_->reload_identities();
          break;
        default: handle_directory_message(msg); break;
      }
    } catch (const std::exception& e) {
      tsy::log("communicator thread: message %u failed: %s", msg.message, e.what());
    }
  }
  try {
    // When WM_CORE_STOP already ran this returns not_running. WM_NOTIFY_STOPPED is still sent
    // below.
    stop_communicator();
  } catch (const std::exception& e) {
    tsy::log("communicator thread: stop failed: %s", e.what());
  }
  notify_ui(WM_NOTIFY_STOPPED, 0, 0);
  // Covers a communicator that was made but never started: stop_communicator drops only a running
  // one.
  drop_communicator();
  usage_stats_.reset();  // flushes what is still in memory into stats.dat
}

core_result CTessaryService::start_communicator() {
  if (host_ && host_->running()) return core_result::already_running;
  // A stop, or a failed creation at thread start, leaves none. If making one throws, the loop's
  // catch logs it and no WM_NOTIFY_STARTED is sent.
  if (!communicator_) make_communicator();
  // Start stores communicator_port_ before it posts WM_CORE_START, so this read sees that Start's
  // port.
  communicator_->set_sip_port(communicator_port_.load());
  communicator_->set_local_only(true);
  host_->start();
  return core_result::done;
}

core_result CTessaryService::stop_communicator() {
  if (!host_ || !host_->running()) return core_result::not_running;
  tsy::log("stopping communicator");
  host_->stop();
  tsy::log("stopped");
  // The shutdown flush, with what the core counted since the last batch.
  add_core_counts();
  usage_statistics().flush();
  // A stopped communicator is not run again: the next start makes a fresh one.
  drop_communicator();
  return core_result::done;
}

// ---- the SIP thread ----

void CTessaryService::sip_thread_body(HANDLE ready, ua_settings setup, sip_command_handler handler) {
  // The id is set on both paths. sip_thread_main receives ready and must signal it, because
  // start_worker waits without a bound.
  sip_thread_.id = GetCurrentThreadId();
  // handler is the copy captured when the thread started; a later set_sip_command_handler affects
  // only threads started afterwards.
  if (!handler) {
    sip_thread_main(setup, ready);
    return;
  }
  MSG msg;
  PeekMessageW(&msg, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(ready);
  while (GetMessageW(&msg, 0, 0) > 0) {
    // The thread owns the posted ua_settings. Because the queue is handled in order, commands
    // queued earlier ran with the old setup and later ones use the new setup.
    if (msg.message == WM_UA_SETTINGS) {
      std::unique_ptr<ua_settings> next(reinterpret_cast<ua_settings*>(msg.wParam));
      if (next) setup = *next;
      continue;
    }
    try {
      if (handler) handler(setup, msg);
    } catch (const std::exception& e) {
      tsy::log("sip thread: message %u failed: %s", msg.message, e.what());
    }
    // The command is freed whether the handler returned or threw, so a handler must not keep the
    // pointer.
    if (carries_ua_command(msg.message)) delete reinterpret_cast<UaCommand*>(msg.wParam);
  }
  // After WM_QUIT, messages still queued are drained and their heap records freed.
  while (PeekMessageW(&msg, 0, 0, PM_REMOVE)) {
    if (carries_ua_command(msg.message)) delete reinterpret_cast<UaCommand*>(msg.wParam);
    if (msg.message == WM_UA_SETTINGS) delete reinterpret_cast<ua_settings*>(msg.wParam);
  }
  handler = nullptr;
}

// ---- Part of the interface: lifecycle ----

HRESULT CTessaryService::Start(SHORT port, SHORT communicator_port, SHORT rtpPort, ULONG hwnd, BSTR* product_version) {
  try {
    // A failure to store the product version is only logged; Start goes on. A null product_version
    // pointer is passed as a null BSTR.
    libcommunicator::settings_file settings;
    settings.set_str(libcommunicator::settings_file::str_product_version,
                     bstr_to_narrow(product_version ? *product_version : nullptr));
  } catch (const std::exception& e) {
    tsy::log("failed to store the product version: %s", e.what());
  }
  notification_window_ = hwnd;
  // The SHORT ports are cast to uint16_t, so -1 becomes 65535. The two this pointers and the mute
  // callback route user-agent events back into this object.
  const ua_settings requested{static_cast<uint16_t>(port),
                              static_cast<uint16_t>(communicator_port),
                              static_cast<uint16_t>(rtpPort),
                              this,
                              this,
                              [this](bool input, int read_status, int set_status) {
                                notify_ui(input ? WM_NOTIFY_INPUT_MUTE : WM_NOTIFY_OUTPUT_MUTE,
                                          static_cast<WPARAM>(read_status), static_cast<LPARAM>(set_status));
                              }};
  // While started_ holds, setup_ and the port fields are not touched. After a Stop clears
  // started_, the next Start takes the new ports.
  if (started_) {
    // The running communicator answers "already running" and keeps its port; the user
    // agent keeps the ports that reach it.
    if (!same_ports(requested, setup_)) tsy::log("started already: the ports of the running service are kept");
  } else {
    port_ = port;
    setup_ = requested;
    communicator_port_ = static_cast<uint16_t>(communicator_port);
  }

  // One SIP thread per object: the user agent it owns is one per process.
  const bool sip_running =
      sip_thread_.thread.joinable() && WaitForSingleObject(sip_thread_.finished, 0) != WAIT_OBJECT_0;
  if (!sip_running) {
    sip_setup_ = setup_;
    if (sip_thread_.thread.joinable()) sip_thread_.thread.join();
    // setup_ and sip_handler_ are copied into the thread at this moment.
    auto body = [this, setup = setup_, handler = sip_handler_](HANDLE ready) {
      sip_thread_body(ready, setup, handler);
    };
    // On failure Start returns before WM_CORE_START is posted, and started_ keeps its old value.
    if (!start_worker(sip_thread_, body)) return E_FAIL;
  } else if (!same_ports(sip_setup_, setup_)) {
    // Its user agent would go on talking to the ports of the last Start: the thread makes
    // it anew with these, after the commands queued before and before any that follow.
    auto next = std::make_unique<ua_settings>(setup_);
    // The record is released only when the post succeeds. Otherwise unique_ptr frees it and
    // sip_setup_ stays old, so the next Start tries again.
    if (PostThreadMessageW(sip_thread_.id, WM_UA_SETTINGS, reinterpret_cast<WPARAM>(next.get()), 0)) {
      next.release();
      sip_setup_ = setup_;
    }
  }
  // The outcome arrives later as WM_NOTIFY_STARTED; Start itself always reports S_OK here.
  PostThreadMessageW(communicator_thread_.id, WM_CORE_START, 0, 0);
  started_ = true;
  return S_OK;
}

// The flag is ignored. The SIP thread keeps running, and a later Start reuses it.
HRESULT CTessaryService::Stop(ULONG) {
  PostThreadMessageW(communicator_thread_.id, WM_CORE_STOP, 0, 0);
  started_ = false;
  return S_OK;
}

HRESULT CTessaryService::SetNotificationHandle(ULONG handle) {
  notification_window_ = handle;
  return S_OK;
}

HRESULT CTessaryService::InitClient(BSTR*) { return S_OK; }

// ---- local identities ----

HRESULT CTessaryService::GetUserCount(SHORT* count) {
  // Each call refills user_names_ from the settings file. A read failure gives the count of
  // whatever was collected before it.
  if (!count) return E_POINTER;
  user_names_.clear();
  try {
    libcommunicator::settings_file settings;
    for (const auto& [name, record] : settings.all_identities()) user_names_.push_back(name);
  } catch (const std::exception& e) {
    tsy::log("failed to read the identities: %s", e.what());
  }
  *count = static_cast<SHORT>(user_names_.size());
  return S_OK;
}

HRESULT CTessaryService::PopUserName(BSTR* username) {
  if (!username) return E_POINTER;
  // PopUserName takes names from the back, in reverse of all_identities order. When the list is
  // empty, *username is left unwritten.
  if (user_names_.empty()) return S_OK;
  BSTR name = narrow_to_bstr(user_names_.back());
  if (!name) return E_OUTOFMEMORY;
  user_names_.pop_back();
  *username = name;
  return S_OK;
}

HRESULT CTessaryService::GetPublicKey(BSTR* username, BSTR* publicKey) {
  // An unknown user or a read failure returns S_OK with the BSTR of an empty std::string.
  if (!publicKey) return E_POINTER;
  std::string text;
  try {
    libcommunicator::settings_file settings;
    if (auto keys = settings.find_keys(bstr_to_narrow(username ? *username : nullptr)))
      text = libcommunicator::key_to_text(keys->public_key);
  } catch (const std::exception& e) {
    tsy::log("failed to read the identities: %s", e.what());
  }
  BSTR key = narrow_to_bstr(text);
  if (!key) return E_OUTOFMEMORY;
  *publicKey = key;
  return S_OK;
}

HRESULT CTessaryService::RegisterUser(BSTR username, ULONG registerU) {
  // Before Start nothing is posted. CreateUser comes here with registerU 1.
  if (!started_) return S_FALSE;
  post_to_sip(WM_UA_REGISTER, new UaCommand{{}, bstr_to_narrow(username), {}, registerU, 0});
  return S_OK;
}

HRESULT CTessaryService::CreateUser(BSTR* username) { return RegisterUser(username ? *username : nullptr, 1); }

// ---- messaging, presence and the stores ----

HRESULT CTessaryService::SendTextMessage(BSTR text, BSTR destinationKey, BSTR fromUser, ULONG messageID,
                                         LONG bNoXRelay) {
  // There is no started_ check. Before the first Start no SIP thread has an id, so the command is
  // freed and dropped; after a Stop the SIP thread is still running and sends it.
  post_to_sip(WM_UA_SEND_MESSAGE, new UaCommand{bstr_to_narrow(destinationKey), bstr_to_narrow(fromUser),
                                                bstr_to_narrow(text), messageID, static_cast<uint32_t>(bNoXRelay)});
  return S_OK;
}

HRESULT CTessaryService::GetTextMessagesCount(ULONG* count) {
  if (!count) return E_POINTER;
  // The count can change between this read and a PopTextMessage.
  EnterCriticalSection(&messages_lock_);
  *count = message_count_;
  LeaveCriticalSection(&messages_lock_);
  return S_OK;
}

HRESULT CTessaryService::PopTextMessage(BSTR* txtMessage, BSTR* toKey, BSTR* fromKey, ULONG* msgID, ULONG* msgTS) {
  if (!txtMessage || !toKey || !fromKey || !msgID || !msgTS) return E_POINTER;
  // The record is taken out under the lock and its BSTRs are built outside it. An allocation
  // failure returns E_OUTOFMEMORY after the record has left the queue.
  EnterCriticalSection(&messages_lock_);
  if (messages_.empty()) {
    LeaveCriticalSection(&messages_lock_);
    return S_OK;
  }
  text_message record = std::move(messages_.front());
  messages_.pop_front();
  --message_count_;
  LeaveCriticalSection(&messages_lock_);

  // The text is already wide, so a length-based copy keeps any embedded nulls.
  BSTR text = SysAllocStringLen(record.text.data(), static_cast<UINT>(record.text.size()));
  if (!text) return E_OUTOFMEMORY;
  BSTR to = narrow_to_bstr(record.to_key), from = narrow_to_bstr(record.from_key);
  if (!to || !from) {
    SysFreeString(text);
    SysFreeString(to);
    SysFreeString(from);
    return E_OUTOFMEMORY;
  }
  *txtMessage = text;
  *toKey = to;
  *fromKey = from;
  *msgID = record.message_id;
  *msgTS = record.time_stamp;
  return S_OK;
}

HRESULT CTessaryService::UserSubscribe(BSTR username, BSTR userKey, ULONG subscribe) {
  if (!started_) return S_FALSE;
  const std::string user = bstr_to_narrow(username);
  EnterCriticalSection(&subscriptions_lock_);
  // Only the latest subscribing user is kept. Retries for every contact go out under that name.
  subscribing_user_ = user;
  LeaveCriticalSection(&subscriptions_lock_);
  post_to_sip(WM_UA_SUBSCRIBE, new UaCommand{bstr_to_narrow(userKey), user, {}, subscribe, 0});
  return S_OK;
}

HRESULT CTessaryService::GetSubscribeStatus(BSTR publicKey, LONG* statusCode) {
  if (!statusCode) return E_POINTER;
  const std::string key = bstr_to_narrow(publicKey);
  EnterCriticalSection(&subscriptions_lock_);
  const auto found = subscriptions_.find(key);
  *statusCode = found == subscriptions_.end() ? subscribe_ok : found->second.status;
  LeaveCriticalSection(&subscriptions_lock_);
  return S_OK;
}

HRESULT CTessaryService::PopSubscribeError(BSTR* userKey, LONG* status, LONG* found) {
  if (!userKey || !status || !found) return E_POINTER;
  *found = 0;
  std::string key;
  EnterCriticalSection(&subscriptions_lock_);
  // The first entry in key order with three or more failures is returned and erased. With none,
  // found stays 0, *status is left unwritten, and userKey gets the BSTR of an empty std::string.
  for (auto entry = subscriptions_.begin(); entry != subscriptions_.end(); ++entry) {
    if (entry->second.failures >= subscribe_failures_before_giving_up) {
      key = entry->first;
      *status = entry->second.status;
      *found = 1;
      subscriptions_.erase(entry);
      break;
    }
  }
  LeaveCriticalSection(&subscriptions_lock_);
  BSTR text = narrow_to_bstr(key);
  if (!text) return E_OUTOFMEMORY;
  *userKey = text;
  return S_OK;
}

HRESULT CTessaryService::GetNotifyCount(ULONG* count) {
  if (!count) return E_POINTER;
  EnterCriticalSection(&notifications_lock_);
  *count = notification_count_;
  LeaveCriticalSection(&notifications_lock_);
  return S_OK;
}

HRESULT CTessaryService::PopNotify(BSTR* userKey, BSTR* status) {
  if (!userKey || !status) return E_POINTER;
  EnterCriticalSection(&notifications_lock_);
  if (notifications_.empty()) {
    LeaveCriticalSection(&notifications_lock_);
    return S_OK;
  }
  // Popped under the lock like text messages; an allocation failure returns after the entry is
  // gone.
  notification entry = std::move(notifications_.front());
  notifications_.pop_front();
  --notification_count_;
  LeaveCriticalSection(&notifications_lock_);
  BSTR key = narrow_to_bstr(entry.user_key), text = narrow_to_bstr(entry.status);
  if (!key || !text) {
    SysFreeString(key);
    SysFreeString(text);
    return E_OUTOFMEMORY;
  }
  *userKey = key;
  *status = text;
  return S_OK;
}

HRESULT CTessaryService::PingUser(BSTR userKey, BSTR sourceUser, ULONG transID) {
  // transID comes back as wParam of WM_NOTIFY_PING_RESULT.
  post_to_sip(WM_UA_PING, new UaCommand{bstr_to_narrow(userKey), bstr_to_narrow(sourceUser), {}, transID, 0});
  return S_OK;
}

HRESULT CTessaryService::ChangeOnlineStatus(USHORT value) {
  // value travels as wParam; the communicator thread treats 1 as online.
  PostThreadMessageW(communicator_thread_.id, WM_CORE_ONLINE_STATUS, value, 0);
  return S_OK;
}

// ---- IClientNotify ----

void CTessaryService::PresenceReceived(const std::vector<presence_entry>& entries) {
  EnterCriticalSection(&notifications_lock_);
  for (const auto& entry : entries) {
    notifications_.push_back({entry.key, entry.status});
    ++notification_count_;
  }
  LeaveCriticalSection(&notifications_lock_);
  // One message is sent per batch, with wParam 1, even when entries is empty.
  notify_ui(WM_NOTIFY_PRESENCE, 1, 0);
}

void CTessaryService::RegisterResult(int status) { notify_ui(WM_NOTIFY_REGISTERED, static_cast<WPARAM>(status), 0); }

void CTessaryService::SubscribeResult(const std::string& contact_key, int status) {
  int32_t failures = 0;
  EnterCriticalSection(&subscriptions_lock_);
  if (status == subscribe_ok) {
    subscriptions_.erase(contact_key);
  } else {
    // try_emplace keeps the status of the first failure. Example: 408, then 503, then 503 stores
    // {408,1}, {408,2}, {408,3}; the third gives up and 408 is what gets reported. A 200 at any
    // point erases the entry and restarts the count.
    auto [entry, created] = subscriptions_.try_emplace(contact_key, subscribe_failure{status, 0});
    failures = ++entry->second.failures;
  }
  LeaveCriticalSection(&subscriptions_lock_);
  if (status == subscribe_ok) return;
  if (failures < subscribe_failures_before_giving_up)
    resubscribe(contact_key);
  else
    notify_ui(WM_NOTIFY_SUBSCRIBE_FAILED, 0, 0);
}

void CTessaryService::resubscribe(const std::string& contact_key) {
  EnterCriticalSection(&subscriptions_lock_);
  // The user is copied under the lock and posted outside it; subscribe is always 1 here.
  std::string user = subscribing_user_;
  LeaveCriticalSection(&subscriptions_lock_);
  post_to_sip(WM_UA_SUBSCRIBE, new UaCommand{contact_key, std::move(user), {}, 1, 0});
}

void CTessaryService::MessageStatus(uint32_t message_id, int status) {
  // Status goes in wParam and the message id in lParam.
  notify_ui(WM_NOTIFY_MESSAGE_STATUS, static_cast<WPARAM>(status), static_cast<LPARAM>(message_id));
}

void CTessaryService::MessageReceived(const std::string& text, const std::string& to_key, const std::string& from_key,
                                      uint32_t time_stamp, uint32_t message_id) {
  // The text is widened with the system ANSI code page before it is queued.
  text_message record{narrow_to_wide(text, CP_ACP), to_key, from_key, message_id, time_stamp};
  EnterCriticalSection(&messages_lock_);
  messages_.push_back(std::move(record));
  ++message_count_;
  LeaveCriticalSection(&messages_lock_);
  notify_ui(WM_NOTIFY_MESSAGE_RECEIVED, 0, 0);
}

void CTessaryService::IncomingCall(int call_id, const std::string&) {
  notify_ui(WM_NOTIFY_INCOMING_CALL, static_cast<WPARAM>(call_id), 0);
}
// All call events share WM_NOTIFY_CALL_EVENT, and lParam tells them apart: 1, 2 and 3 for
// CallEvent1 to CallEvent3, 4 for media active, 5 for disconnected, 6 for calling.
void CTessaryService::CallEvent2(int call_id) { notify_ui(WM_NOTIFY_CALL_EVENT, static_cast<WPARAM>(call_id), 2); }
void CTessaryService::CallEvent1(int call_id) { notify_ui(WM_NOTIFY_CALL_EVENT, static_cast<WPARAM>(call_id), 1); }
void CTessaryService::CallEvent3(int call_id) { notify_ui(WM_NOTIFY_CALL_EVENT, static_cast<WPARAM>(call_id), 3); }
void CTessaryService::CallMediaActive(int call_id) { notify_ui(WM_NOTIFY_CALL_EVENT, static_cast<WPARAM>(call_id), 4); }
void CTessaryService::CallDisconnected(int call_id) {
  notify_ui(WM_NOTIFY_CALL_EVENT, static_cast<WPARAM>(call_id), 5);
}
void CTessaryService::CallCalling(int call_id) { notify_ui(WM_NOTIFY_CALL_EVENT, static_cast<WPARAM>(call_id), 6); }

void CTessaryService::PingResult(const std::string&, const std::string&, int status, uint32_t transaction_id,
                                 bool retried) {
  ping_outcome outcome = ping_outcome::unreachable;
  // Status 0 is direct, or through_relay when the ping was retried; any other status is
  // unreachable.
  if (status == 0) outcome = retried ? ping_outcome::through_relay : ping_outcome::direct;
  notify_ui(WM_NOTIFY_PING_RESULT, transaction_id, static_cast<LPARAM>(outcome));
}

uint32_t CTessaryService::Now() {
  // The result is seconds since the system_clock epoch, truncated to 32 bits.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace tsycore
