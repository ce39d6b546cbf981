/*
 * Runs the process's single SIP user agent over pjsua. SetUp starts the library without worker
 * threads and with a UDP transport and RTP bound to loopback, a default local account, Opus as the
 * preferred codec and a priority-0 module that sees every request and answer first. Register,
 * SendMessage, Ping and Subscribe build requests and send them statelessly. SendMessage and Ping
 * record each request in sent_ or pings_, and both HandleResponse and TimeoutLoop remove an entry
 * under its lock before reporting it. Static library callbacks reach the object through the atomic
 * instance and check constructed_, so they do nothing while construction or destruction runs.
 */
#include "useragent/pjsip_client.h"

#include "useragent/opus_codec.h"
#include "useragent/sound_device.h"

#include <pjsip-simple/evsub.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <optional>

namespace tsycore {
namespace {

constexpr const char* loopback = "127.0.0.1";
// snprintf truncates a longer URI to 1023 characters without reporting it.
constexpr int uri_capacity = 1024;
// Used both as the initial size and as the growth step of the two pools.
constexpr size_t pool_size = 32768;
// Expires value in seconds sent with a sign-in REGISTER; signing out sends 0.
constexpr int register_expires = 500;
constexpr int subscribe_expires = 500;
// The comparison is strict: an entry sent at 100 survives a pass at 104 (difference 4) and expires
// at 105. With passes 2 s apart, an unanswered request is reported 5 to 7 clock units after it was
// sent.
constexpr uint32_t answer_timeout_seconds = 4;
// The pause between TimeoutLoop passes; clearing running_ ends it early.
constexpr auto timeout_pass = std::chrono::milliseconds(2000);
// A 200 answer is reported as status 0; any other final status is passed on unchanged.
constexpr int status_ok = 200;
constexpr int status_unanswered = 480;
constexpr unsigned opus_rtp_clock_rate = 48000;
// The longest wait for the library's events. Sockets and the library's own timers end it
// earlier; only a timer that another thread sets while the wait runs waits for this.
constexpr unsigned event_wait_ms = 200;

// Read by the library's worker thread while the SIP thread creates and destroys it.
std::atomic<CPJSipClient*> instance{nullptr};

// The result borrows the string's buffer without copying it, so the std::string must outlive every
// use of the pj_str_t.
pj_str_t text(const std::string& s) { return pj_str(const_cast<char*>(s.c_str())); }
pj_str_t text(const char* s) { return pj_str(const_cast<char*>(s)); }
// Uses slen rather than a terminator, because pj_str_t text need not be null-terminated.
std::string to_string(const pj_str_t& s) { return std::string(s.ptr, static_cast<size_t>(s.slen)); }

// The user of a SIP URI, or its host when the user is empty.
std::string user_part(pjsip_uri* uri) {
  if (!uri) return {};
  // Unwraps a name-addr such as "Bob <sip:bob@host>" down to the bare URI, so the scheme test sees
  // the real scheme.
  pjsip_uri* inner = static_cast<pjsip_uri*>(pjsip_uri_get_uri(uri));
  // Non-SIP schemes such as tel: give an empty key.
  if (!PJSIP_URI_SCHEME_IS_SIP(inner) && !PJSIP_URI_SCHEME_IS_SIPS(inner)) return {};
  const auto* sip = reinterpret_cast<const pjsip_sip_uri*>(inner);
  return sip->user.slen > 0 ? to_string(sip->user) : to_string(sip->host);
}

// An unsigned decimal header value; 0 when the header is absent or not a number.
uint32_t decimal_header(const pjsip_msg* msg, const char* name) {
  const pj_str_t header_name = text(name);
  const auto* header =
      static_cast<const pjsip_generic_string_hdr*>(pjsip_msg_find_hdr_by_name(msg, &header_name, nullptr));
  if (!header) return 0;
  uint32_t value = 0;
  // Parsing stops at the first non-digit: "42abc" gives 42, and a leading space gives 0. Large
  // values wrap modulo 2^32 because the arithmetic is unsigned.
  for (pj_ssize_t i = 0; i < header->hvalue.slen; ++i) {
    const char c = header->hvalue.ptr[i];
    if (c < '0' || c > '9') break;
    // For "123": 0*10+1 = 1, 1*10+2 = 12, 12*10+3 = 123.
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

void add_header(pjsip_tx_data* request, const char* name, const std::string& value) {
  const pj_str_t header_name = text(name);
  const pj_str_t header_value = text(value);
  // The header is allocated in the request's pool, so it is released with the request.
  pjsip_msg_add_hdr(request->msg, reinterpret_cast<pjsip_hdr*>(
                                      pjsip_generic_string_hdr_create(request->pool, &header_name, &header_value)));
}

void add_allow(pjsip_tx_data* request) {
  // Uses the endpoint's registered Allow capability. When none exists, the request goes out
  // without an Allow header.
  const pjsip_hdr* allow = pjsip_endpt_get_capability(pjsua_get_pjsip_endpt(), PJSIP_H_ALLOW, nullptr);
  if (allow) pjsip_msg_add_hdr(request->msg, static_cast<pjsip_hdr*>(pjsip_hdr_clone(request->pool, allow)));
}

bool method_is(const pjsip_method& method, const char* name) {
  const pj_str_t n = text(name);
  // Compares names exactly and is case-sensitive. It is used for the methods this file identifies
  // by name rather than by pjsip's method id.
  return pj_strcmp(&method.name, &n) == 0;
}

}  // namespace

std::string CPJSipClient::Uri(const std::string& user, int port, bool registrar) {
  char buffer[uri_capacity];
  if (registrar) {
    std::snprintf(buffer, sizeof buffer, "sip:%s:%d", loopback, port);
  } else if (port > 0) {
    std::snprintf(buffer, sizeof buffer, "sip:%s%s:%d", user.c_str(), "@127.0.0.1", port);
  } else {
    std::snprintf(buffer, sizeof buffer, "sip:%s%s", user.c_str(), "@127.0.0.1");
  }
  return buffer;
}

CPJSipClient* CPJSipClient::ObtainInstance(const ua_settings& settings) {
  // Returns the existing instance without looking at the new settings.
  if (instance) return instance;
  try {
    // The constructor runs while instance is still null, so callbacks that fire during SetUp find
    // no instance and return.
    instance = new CPJSipClient(settings);
  } catch (...) {
    // After a throw, instance stays null, and the next call tries to construct again.
    instance = nullptr;
  }
  return instance.load();
}

CPJSipClient* CPJSipClient::Instance() { return instance; }

// Clears instance before the destructor runs, so callbacks that arrive during teardown find no
// instance.
void CPJSipClient::DestroyInstance() { delete instance.exchange(nullptr); }

CPJSipClient::CPJSipClient(const ua_settings& settings)
    : settings_(settings), sip_thread_id_(win32::GetCurrentThreadId()), presence_handler_(settings.notifier) {
  // The time-out thread starts before SetUp. It only reads the clock and the two maps, so it does
  // not need the library.
  timeout_thread_ = std::thread([this] { TimeoutLoop(); });
  // A failed SetUp leaves initialised_ false, but the object is still kept and returned.
  initialised_ = SetUp();
  // Set last. Until then, every static callback returns without touching the object.
  constructed_ = true;
}

// Each step that fails returns false at once. The flags and pointers set so far (library_created_,
// pool_factory_ready_, pool_, send_pool_, module_.id) tell the destructor exactly what to undo.
bool CPJSipClient::SetUp() {
  // The library logs to the console only as its configuration below allows.
  pj_log_set_level(0);
  if (pjsua_create() != PJ_SUCCESS) return false;
  library_created_ = true;

  pj_caching_pool_init(&pool_factory_, &pj_pool_factory_default_policy, 0);
  pool_factory_ready_ = true;
  pool_ = pj_pool_create(&pool_factory_.factory, "mypool", pool_size, pool_size, nullptr);
  if (!pool_) return false;
  send_pool_ = pj_pool_create(&pool_factory_.factory, "sendmsgpool", pool_size, pool_size, nullptr);
  if (!send_pool_) return false;

  pjsua_config config;
  pjsua_config_default(&config);
  pjsua_logging_config logging;
  pjsua_logging_config_default(&logging);
  logging.console_level = 0;
  config.cb.on_incoming_call = &CPJSipClient::OnIncomingCall;
  config.cb.on_call_state = &CPJSipClient::OnCallState;
  config.cb.on_call_media_state = &CPJSipClient::OnCallMediaState;
  // No worker threads polling every 10 ms: EventLoop waits for the events instead, the
  // RTP sockets share the SIP sockets' queue, and the sound device follows the calls.
  config.thread_cnt = 0;
  pjsua_media_config media_config;
  pjsua_media_config_default(&media_config);
  media_config.has_ioqueue = PJ_FALSE;
  media_config.thread_cnt = 0;
  // -1 turns off the library's idle close of the sound device. select_sound_device and
  // release_sound_device open and close it explicitly.
  media_config.snd_auto_close_time = -1;
  if (pjsua_init(&config, &logging, &media_config) != PJ_SUCCESS) return false;

  // Bound to loopback: the communicator is the only party this transport talks to.
  pjsua_transport_config transport;
  pjsua_transport_config_default(&transport);
  transport.port = settings_.own_port;
  transport.public_addr = text(loopback);
  transport.bound_addr = text(loopback);
  pjsua_transport_id transport_id = -1;
  // The transport id is needed for the local account that follows.
  if (pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &transport_id) != PJ_SUCCESS) return false;
  // The account calls use until a calling account exists; its RTP stays on loopback.
  pjsua_acc_id local_account = -1;
  // PJ_TRUE makes this account the default. Invite uses it until InitVoice adds an account that
  // replaces it as default.
  if (pjsua_acc_add_local(transport_id, PJ_TRUE, &local_account) != PJ_SUCCESS) return false;
  pjsua_acc_config local;
  pjsua_acc_config_default(&local);
  // The configuration's strings are copied into pool_, which lives until destruction, so they stay
  // valid for the modify call.
  if (pjsua_acc_get_config(local_account, pool_, &local) != PJ_SUCCESS) return false;
  ConfigureMedia(local);
  if (pjsua_acc_modify(local_account, &local) != PJ_SUCCESS) return false;

  pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
  // Registers the reliable-provisional-response (100rel) module with the SIP endpoint.
  if (pjsip_100rel_init_module(endpoint) != PJ_SUCCESS) return false;

  module_.name = text("mod-default-handler");
  module_.id = -1;
  // Priority 0 ranks ahead of pjsip's transaction and dialog layers, so this module sees messages
  // first. Returning PJ_TRUE consumes a message, and PJ_FALSE passes it on to the library's call
  // layer.
  module_.priority = 0;
  module_.on_rx_request = &CPJSipClient::OnRxRequest;
  module_.on_rx_response = &CPJSipClient::OnRxResponse;
  if (pjsip_endpt_register_module(endpoint, &module_) != PJ_SUCCESS) return false;

  // The URIs built by Uri carry ports in From and To.
  pjsip_cfg()->endpt.allow_port_in_fromto_hdr = PJ_TRUE;
  pjsip_cfg()->endpt.disable_rport = PJ_TRUE;

  // Opus goes where the calls negotiate their codecs: the library's own media endpoint.
  // It runs at 48 kHz, the clock its RTP timestamps count in, so that the stream's
  // timestamps and the codec's agree.
  opus_codec_set_clock_rate(opus_rtp_clock_rate);
  pjmedia_endpt* media = pjsua_get_pjmedia_endpt();
  if (!media || opus_codec_init(media) != PJ_SUCCESS) return false;
  unsigned count = 1;
  const pjmedia_codec_info* info[1];
  const pj_str_t opus_id = text("opus");
  // Only checks that the Opus factory is registered under the id "opus"; a failed lookup fails the
  // whole set-up.
  if (pjmedia_codec_mgr_find_codecs_by_id(pjmedia_endpt_get_codec_mgr(media), &opus_id, &count, info, nullptr) !=
      PJ_SUCCESS)
    return false;
  // Calls offer Opus first and G.711 as the fallback; other codecs only lengthen the SDP.
  const pj_str_t all = text(""), pcmu = text("PCMU/8000"), pcma = text("PCMA/8000");
  // Must run before the three calls below, because later priorities override this one for the
  // codecs they name.
  pjsua_codec_set_priority(&all, PJMEDIA_CODEC_PRIO_DISABLED);
  // The resulting order is Opus (highest), then PCMU (normal), then PCMA (lowest).
  pjsua_codec_set_priority(&opus_id, PJMEDIA_CODEC_PRIO_HIGHEST);
  pjsua_codec_set_priority(&pcmu, PJMEDIA_CODEC_PRIO_NORMAL);
  pjsua_codec_set_priority(&pcma, PJMEDIA_CODEC_PRIO_LOWEST);

  if (pjsua_start() != PJ_SUCCESS) return false;
  // Set before the thread starts, so that EventLoop's first test of the flag is true.
  handling_events_ = true;
  events_thread_ = std::thread([this] { EventLoop(); });
  // The library opened the device during start; it is closed here so that an idle agent holds no
  // device.
  release_sound_device();
  return true;
}

void CPJSipClient::EventLoop() {
  pj_thread_desc descriptor{};
  pj_thread_t* thread = nullptr;
  // A thread the library did not create must register with pjlib before calling into it. If
  // registration fails, no events are ever handled. The descriptor stays valid because the loop
  // runs inside this frame.
  if (pj_thread_register("ua-events", descriptor, &thread) != PJ_SUCCESS) return;
  while (handling_events_) pjsua_handle_events(event_wait_ms);
}

void CPJSipClient::StopEvents() {
  // The thread leaves after its current wait, which lasts at most event_wait_ms.
  handling_events_ = false;
  if (events_thread_.joinable()) events_thread_.join();
}

// Order matters. The time-out thread stops first, because it calls the notifier and posts to the
// SIP thread. Then calls are hung up, the event thread is joined, the module and Opus are
// unregistered, the pools are released, and the library is destroyed.
CPJSipClient::~CPJSipClient() {
  {
    std::lock_guard guard(running_lock_);
    running_ = false;
  }
  running_changed_.notify_all();
  if (timeout_thread_.joinable()) timeout_thread_.join();
  // Without calls no answer is awaited: the library's second of waiting for incoming
  // messages at destruction is skipped.
  bool calls_active = false;
  if (library_created_) {
    // Counted before the hang-ups, because a call that is being hung up still needs its answer.
    calls_active = pjsua_call_get_count() > 0;
    pjsua_call_hangup_all();
    // From here the library's destruction handles the events that are left.
    StopEvents();
    if (module_.id != -1) pjsip_endpt_unregister_module(pjsua_get_pjsip_endpt(), &module_);
    opus_codec_deinit();
  }
  // The pools go before the library: its destruction shuts pjlib down.
  if (send_pool_) pj_pool_release(send_pool_);
  if (pool_) pj_pool_release(pool_);
  if (pool_factory_ready_) pj_caching_pool_destroy(&pool_factory_);
  if (library_created_) pjsua_destroy2(calls_active ? 0 : PJSUA_DESTROY_NO_RX_MSG);
}

// Without a clock every timestamp is 0. Every difference in TimeoutLoop is then 0, so nothing ever
// expires.
uint32_t CPJSipClient::Now() const { return settings_.clock ? settings_.clock->Now() : 0; }

pj_status_t CPJSipClient::Send(pjsip_tx_data* request) {
  // Stateless: there is no transaction and no retransmission. Answers come back only through this
  // module's OnRxResponse.
  return pjsip_endpt_send_request_stateless(pjsua_get_pjsip_endpt(), request, nullptr, nullptr);
}

pj_status_t CPJSipClient::Register(const std::string& user, bool sign_in) {
  if (!library_created_ || !pool_) return PJ_EINVALIDOP;
  const std::string target = Uri(user, settings_.communicator_port, true);
  const std::string from = Uri(user, settings_.own_port, false);
  const std::string to = Uri(user, settings_.communicator_port, false);
  const pj_str_t method_target = text(target), from_text = text(from), to_text = text(to);
  pjsip_tx_data* request = nullptr;
  // A null Call-ID lets the library generate one. The CSeq is always 1.
  pj_status_t status = pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &pjsip_register_method, &method_target,
                                                  &from_text, &to_text, &from_text, nullptr, 1, nullptr, &request);
  if (status != PJ_SUCCESS) return status;
  pjsip_msg_add_hdr(request->msg, reinterpret_cast<pjsip_hdr*>(
                                      pjsip_expires_hdr_create(request->pool, sign_in ? register_expires : 0)));
  add_allow(request);
  return Send(request);
}

void CPJSipClient::SendMessage(const std::string& destination, const std::string& sender, const std::string& body,
                               uint32_t message_id, bool relay_allowed) {
  if (!library_created_ || !send_pool_) return;
  // Reset frees the previous send's Call-ID. Only the SIP thread uses this pool, so nothing else
  // can still point into it.
  pj_pool_reset(send_pool_);
  pj_str_t call_id;
  pj_create_unique_string(send_pool_, &call_id);
  const std::string target = Uri("", settings_.communicator_port, true);
  const std::string from = Uri(sender, settings_.own_port, false);
  const std::string to = Uri(destination, settings_.communicator_port, false);
  const pj_str_t method_target = text(target), from_text = text(from), to_text = text(to);
  pjsip_tx_data* request = nullptr;
  if (pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &pjsip_message_method, &method_target, &from_text, &to_text,
                                 &from_text, &call_id, 1, nullptr, &request) != PJ_SUCCESS)
    return;
  if (!relay_allowed) add_header(request, "X-Relay", "no");
  add_header(request, "messageid", std::to_string(message_id));
  const uint32_t now = Now();
  add_header(request, "messageTS", std::to_string(now));
  const pj_str_t type = text("text"), subtype = text("plain");
  pj_str_t content;
  // The body is copied into the request's own pool, so it is released with the request rather than
  // with body.
  content.ptr = static_cast<char*>(pj_pool_alloc(request->pool, body.size() + 1));
  pj_memcpy(content.ptr, body.data(), body.size());
  content.slen = static_cast<pj_ssize_t>(body.size());
  request->msg->body = pjsip_msg_body_create(request->pool, &type, &subtype, &content);
  // Recorded before the send: on loopback the answer can arrive before the send returns.
  {
    std::lock_guard guard(sent_lock_);
    // An existing record with the same message_id is replaced, so only one status is reported for
    // that id.
    sent_[message_id] = sent_message{now, destination, sender, body, relay_allowed, message_id};
  }
  // The send status is ignored. If the send fails, the recorded entry later expires and is
  // reported as 480.
  Send(request);
}

// Records are keyed by key. A second ping to the same key replaces the first one's record,
// including its transaction_id.
void CPJSipClient::Ping(const std::string& key, const std::string& source, uint32_t transaction_id, bool retried) {
  if (!library_created_ || !send_pool_) return;
  pj_pool_reset(send_pool_);
  pj_str_t call_id;
  pj_create_unique_string(send_pool_, &call_id);
  const std::string target = Uri("", settings_.communicator_port, true);
  const std::string from = Uri(source, settings_.own_port, false);
  const std::string to = Uri(key, settings_.communicator_port, false);
  const pj_str_t method_target = text(target), from_text = text(from), to_text = text(to);
  pjsip_tx_data* request = nullptr;
  if (pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &pjsip_options_method, &method_target, &from_text, &to_text,
                                 &from_text, &call_id, 1, nullptr, &request) != PJ_SUCCESS)
    return;
  // The first attempt is direct only; the retry lets the communicator use the relay.
  if (!retried) add_header(request, "X-Relay", "no");
  {
    std::lock_guard guard(ping_lock_);
    pings_[key] = sent_ping{Now(), key, source, retried, transaction_id};
  }
  // The send status is ignored here too. A failed first attempt ends in the retry path in
  // TimeoutLoop.
  Send(request);
}

// The request URI carries the communicator's port, To carries no port, and Contact is the
// registrar form of our own port.
void CPJSipClient::Subscribe(const std::string& contact, const std::string& user, bool subscribe) {
  if (!library_created_) return;
  const std::string target = Uri(contact, settings_.communicator_port, false);
  const std::string from = Uri(user, settings_.own_port, false);
  const std::string to = Uri(contact, 0, false);
  const std::string contact_uri = Uri("", settings_.own_port, true);
  const pj_str_t method_target = text(target), from_text = text(from), to_text = text(to),
                 contact_text = text(contact_uri);
  pjsip_tx_data* request = nullptr;
  if (pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), &pjsip_subscribe_method, &method_target, &from_text, &to_text,
                                 &contact_text, nullptr, 1, nullptr, &request) != PJ_SUCCESS)
    return;
  pjsip_msg_add_hdr(request->msg, reinterpret_cast<pjsip_hdr*>(
                                      pjsip_expires_hdr_create(request->pool, subscribe ? subscribe_expires : 0)));
  // Pins the Via address to loopback and our own port.
  pj_strdup2(request->pool, &request->via_addr.host, loopback);
  request->via_addr.port = settings_.own_port;
  add_allow(request);
  add_header(request, "Event", "presence");
  Send(request);
}

// A media_port of 0 keeps the library's RTP port. With rewriting off, the library does not change
// Contact or Via from the addresses that answers report.
void CPJSipClient::ConfigureMedia(pjsua_acc_config& account) const {
  account.rtp_cfg.bound_addr = text(loopback);
  account.rtp_cfg.public_addr = text(loopback);
  if (settings_.media_port) account.rtp_cfg.port = settings_.media_port;
  account.allow_contact_rewrite = PJ_FALSE;
  account.allow_via_rewrite = PJ_FALSE;
}

void CPJSipClient::InitVoice(const std::string& user) {
  if (!library_created_) return;
  const std::string id = Uri(user, settings_.own_port, false);
  const std::string registrar = Uri(user, settings_.own_port, true);
  pjsua_acc_config account;
  pjsua_acc_config_default(&account);
  account.id = text(id);
  account.reg_uri = text(registrar);
  account.cred_count = 1;
  account.cred_info[0].realm = text(loopback);
  account.cred_info[0].scheme = text("digest");
  account.cred_info[0].username = text(user);
  account.cred_info[0].data_type = PJSIP_CRED_DATA_PLAIN_PASSWD;
  account.cred_info[0].data = text("");
  ConfigureMedia(account);
  pjsua_acc_id added = -1;
  // PJ_TRUE makes this account the default for Invite. The result is ignored, so after a failure
  // calls keep using the local account.
  pjsua_acc_add(&account, PJ_TRUE, &added);
}

void CPJSipClient::Invite(const std::string& key) {
  if (!library_created_) return;
  const std::string target = Uri(key, settings_.communicator_port, false);
  const pj_str_t destination = text(target);
  pjsua_call_setting call;
  pjsua_call_setting_default(&call);
  call.aud_cnt = 1;
  call.vid_cnt = 0;
  // The INVITE goes first: the sound device opens while the other side rings.
  pjsua_call_id id = PJSUA_INVALID_ID;
  // Goes through whichever account is the default at that moment.
  if (pjsua_call_make_call(pjsua_acc_get_default(), &destination, &call, nullptr, nullptr, &id) == PJ_SUCCESS)
    SelectSound();
  else
    ReleaseSoundWhenNoCall();
}

void CPJSipClient::SelectSound() {
  // A second call shares the device the first one opened.
  if (sound_selected_) return;
  // sound_selected_ is only touched on the SIP thread, so the test and set need no lock.
  select_sound_device();
  sound_selected_ = true;
}

bool CPJSipClient::AnyCallLeft() const {
  pjsua_call_id ids[PJSUA_MAX_CALLS];
  unsigned count = PJSUA_MAX_CALLS;
  // If enumeration fails, this reports no call, so the caller releases the device.
  if (pjsua_enum_calls(ids, &count) != PJ_SUCCESS) return false;
  for (unsigned i = 0; i < count; ++i) {
    pjsua_call_info info;
    // Disconnected calls may still be enumerated, for example while WM_UA_CALL_ENDED is being
    // handled; they do not count.
    if (pjsua_call_get_info(ids[i], &info) == PJ_SUCCESS && info.state != PJSIP_INV_STATE_DISCONNECTED &&
        info.state != PJSIP_INV_STATE_NULL)
      return true;
  }
  return false;
}

void CPJSipClient::ReleaseSoundWhenNoCall() {
  if (!library_created_ || !sound_selected_ || AnyCallLeft()) return;
  release_sound_device();
  sound_selected_ = false;
}

bool CPJSipClient::CallExists(int call_id) const {
  // The range check comes first, so pjsua_call_is_active only ever receives a valid call index.
  return library_created_ && call_id >= 0 && call_id < static_cast<int>(pjsua_call_get_max_count()) &&
         pjsua_call_is_active(call_id);
}

void CPJSipClient::Accept(int call_id) {
  if (!CallExists(call_id)) return;
  // The device is ready before the answer, so that the call's audio flows from its start.
  SelectSound();
  pjsua_call_answer(call_id, 200, nullptr, nullptr);
}

void CPJSipClient::Reject(int call_id) {
  // Answers with 603.
  if (CallExists(call_id)) pjsua_call_answer(call_id, 603, nullptr, nullptr);
}

void CPJSipClient::Hangup(int call_id) {
  if (!CallExists(call_id)) return;
  pjsua_msg_data extra;
  pjsua_msg_data_init(&extra);
  pjsua_call_hangup(call_id, 200, nullptr, &extra);
}

std::optional<std::string> CPJSipClient::KeyForCall(int call_id) {
  // Returns a copy under the lock, because callbacks on the event thread write the table.
  std::lock_guard guard(call_lock_);
  const auto found = calls_.find(call_id);
  if (found == calls_.end()) return std::nullopt;
  return found->second;
}

void CPJSipClient::RememberCall(int call_id, std::string key) {
  std::lock_guard guard(call_lock_);
  // A call id that the library reuses simply gets the new key.
  calls_[call_id] = std::move(key);
}

void CPJSipClient::OnIncomingCall(pjsua_acc_id, pjsua_call_id call, pjsip_rx_data* rdata) {
  CPJSipClient* self = instance;
  if (!self || !self->constructed_) return;
  // The key is the From user; without a From header it is empty.
  const std::string key = rdata && rdata->msg_info.from ? user_part(rdata->msg_info.from->uri) : std::string();
  self->RememberCall(call, key);
  // The call is not answered here. Accept or Reject decide, on the SIP thread.
  if (self->settings_.notifier) self->settings_.notifier->IncomingCall(call, key);
}

void CPJSipClient::OnCallState(pjsua_call_id call, pjsip_event*) {
  CPJSipClient* self = instance;
  if (!self || !self->constructed_) return;
  pjsua_call_info info;
  if (pjsua_call_get_info(call, &info) != PJ_SUCCESS) return;
  IClientNotify* notifier = self->settings_.notifier;
  if (info.state == PJSIP_INV_STATE_CALLING) {
    const std::string remote = to_string(info.remote_info);
    const size_t colon = remote.find(':'), at = remote.find('@');
    if (colon != std::string::npos && at != std::string::npos && colon > 0 && at > 0 && at > colon)
      self->RememberCall(call, remote.substr(colon + 1, at - colon - 1));
    if (notifier) notifier->CallCalling(call);
  } else if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
    if (notifier) notifier->CallDisconnected(call);
    // Posted rather than handled here: sound_selected_ belongs to the SIP thread, which then calls
    // ReleaseSoundWhenNoCall.
    win32::PostThreadMessageW(self->sip_thread_id_, WM_UA_CALL_ENDED, 0, 0);
  }
}

void CPJSipClient::OnCallMediaState(pjsua_call_id call) {
  CPJSipClient* self = instance;
  if (!self || !self->constructed_) return;
  pjsua_call_info info;
  if (pjsua_call_get_info(call, &info) != PJ_SUCCESS || info.media_status != PJSUA_CALL_MEDIA_ACTIVE) return;
  // Conference slot 0 is the sound device, so these two connections carry audio from the call to
  // the speaker and from the microphone to the call.
  pjsua_conf_connect(info.conf_slot, 0);
  pjsua_conf_connect(0, info.conf_slot);
  if (self->settings_.notifier) self->settings_.notifier->CallMediaActive(call);
}

size_t CPJSipClient::pending_messages() {
  std::lock_guard guard(sent_lock_);
  return sent_.size();
}

size_t CPJSipClient::pending_pings() {
  std::lock_guard guard(ping_lock_);
  return pings_.size();
}

void CPJSipClient::TimeoutLoop() {
  std::unique_lock running(running_lock_);
  while (running_) {
    // Released during the pass, so the destructor can clear running_ without waiting for a whole
    // pass.
    running.unlock();
    const uint32_t now = Now();

    // At most one message per pass: the oldest id whose answer is overdue.
    std::optional<uint32_t> expired_message;
    {
      std::lock_guard guard(sent_lock_);
      for (auto it = sent_.begin(); it != sent_.end(); ++it) {
        // Unsigned subtraction: if the clock goes back below sent_time, the difference wraps to a
        // huge value and the entry expires at once. Only one entry per map is handled each pass,
        // so three overdue messages are reported over about 4 s.
        if (now - it->second.sent_time > answer_timeout_seconds) {
          expired_message = it->first;
          sent_.erase(it);
          break;
        }
      }
    }
    // Reported outside sent_lock_, so a notifier that calls SendMessage does not deadlock.
    if (expired_message && settings_.notifier) settings_.notifier->MessageStatus(*expired_message, status_unanswered);

    std::optional<sent_ping> expired_ping;
    {
      std::lock_guard guard(ping_lock_);
      for (auto it = pings_.begin(); it != pings_.end(); ++it) {
        if (now - it->second.sent_time > answer_timeout_seconds) {
          expired_ping = std::move(it->second);
          pings_.erase(it);
          break;
        }
      }
    }
    if (expired_ping) {
      // A first attempt is never reported as failed; only the retry's time-out reaches the
      // notifier.
      if (!expired_ping->retried) {
        // The SIP thread sends the retry: the request pool is that thread's alone.
        post_ua_command(sip_thread_id_, WM_UA_PING_RETRY,
                        UaCommand{expired_ping->key, expired_ping->source, {}, expired_ping->transaction_id, 1});
      } else if (settings_.notifier) {
        // Reports 480 with retried true.
        settings_.notifier->PingResult(expired_ping->key, expired_ping->source, status_unanswered,
                                       expired_ping->transaction_id, expired_ping->retried);
      }
    }

    running.lock();
    // The predicate ends the wait early once the destructor clears running_.
    running_changed_.wait_for(running, timeout_pass, [this] { return !running_; });
  }
}

bool CPJSipClient::FromCommunicator(const pjsip_rx_data* rdata) const {
  // An exact text comparison, so any other spelling of loopback, such as ::1, counts as foreign.
  if (std::string_view(rdata->pkt_info.src_name) != loopback) return false;
  // Our own transport's port as well: the library's account layer may address us.
  return rdata->pkt_info.src_port == settings_.communicator_port || rdata->pkt_info.src_port == settings_.own_port;
}

pj_bool_t CPJSipClient::OnRxResponse(pjsip_rx_data* rdata) {
  CPJSipClient* self = instance;
  // PJ_FALSE passes the message on to the library. PJ_TRUE below consumes it, which drops answers
  // from any other source.
  if (!self || !self->constructed_) return PJ_FALSE;
  if (!self->FromCommunicator(rdata)) return PJ_TRUE;
  return self->HandleResponse(rdata) ? PJ_TRUE : PJ_FALSE;
}

bool CPJSipClient::HandleResponse(pjsip_rx_data* rdata) {
  const pjsip_cseq_hdr* cseq = rdata->msg_info.cseq;
  const pjsip_msg* msg = rdata->msg_info.msg;
  if (!cseq || !msg) return false;
  const pjsip_method& method = cseq->method;
  const bool ours = method.id == PJSIP_REGISTER_METHOD || method.id == PJSIP_OPTIONS_METHOD ||
                    method_is(method, "SUBSCRIBE") || method_is(method, "MESSAGE");
  const int status = msg->line.status.code;
  // The communicator sends only final answers on this link.
  IClientNotify* notifier = settings_.notifier;
  // Answers to these four methods below 200 are consumed without a report. Without a notifier the
  // maps are left as they are, so TimeoutLoop later handles those entries.
  if (!ours || status < 200 || !notifier) return ours;
  if (method.id == PJSIP_REGISTER_METHOD) {
    notifier->RegisterResult(status);
  } else if (method_is(method, "SUBSCRIBE")) {
    notifier->SubscribeResult(rdata->msg_info.to ? user_part(rdata->msg_info.to->uri) : std::string(), status);
  } else if (method.id == PJSIP_OPTIONS_METHOD) {
    // Matches the pings_ key, because Ping put key in the To URI.
    const std::string key = rdata->msg_info.to ? user_part(rdata->msg_info.to->uri) : std::string();
    const std::string from = rdata->msg_info.from ? user_part(rdata->msg_info.from->uri) : std::string();
    sent_ping record;
    {
      std::lock_guard guard(ping_lock_);
      if (auto it = pings_.find(key); it != pings_.end()) {
        record = std::move(it->second);
        pings_.erase(it);
      }
    }
    // When the record is gone (already expired or replaced), the default record reports
    // transaction_id 0 and retried false.
    notifier->PingResult(key, from, status == status_ok ? 0 : status, record.transaction_id, record.retried);
  } else if (method_is(method, "MESSAGE")) {
    // An answer without this header looks up id 0.
    const uint32_t id = decimal_header(msg, "messageid");
    {
      std::lock_guard guard(sent_lock_);
      auto it = sent_.find(id);
      // Consumed silently, so a late answer and TimeoutLoop's 480 never both report the same id.
      if (it == sent_.end()) return true;
      sent_.erase(it);
    }
    notifier->MessageStatus(id, status == status_ok ? 0 : status);
  }
  return true;
}

pj_bool_t CPJSipClient::OnRxRequest(pjsip_rx_data* rdata) {
  CPJSipClient* self = instance;
  if (!self || !self->constructed_) return PJ_FALSE;
  if (!self->FromCommunicator(rdata)) return PJ_TRUE;
  return self->HandleRequest(rdata) ? PJ_TRUE : PJ_FALSE;
}

// Handles NOTIFY, OPTIONS and MESSAGE and answers each with 200. Any other request returns false
// and goes to the library, which is how INVITEs reach the call layer.
bool CPJSipClient::HandleRequest(pjsip_rx_data* rdata) {
  pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
  const pjsip_msg* msg = rdata->msg_info.msg;
  const pjsip_cseq_hdr* cseq = rdata->msg_info.cseq;
  if (!msg || !cseq) return false;
  if (method_is(cseq->method, "NOTIFY")) {
    // Every NOTIFY is answered 200, but only an application/pidf+xml body reaches the presence
    // handler.
    const pjsip_msg_body* body = msg->body;
    if (body && pj_strcmp2(&body->content_type.type, "application") == 0 &&
        pj_strcmp2(&body->content_type.subtype, "pidf+xml") == 0)
      presence_handler_.PresenceDocument(std::string_view(static_cast<const char*>(body->data), body->len));
    pjsip_endpt_respond_stateless(endpoint, rdata, status_ok, nullptr, nullptr, nullptr);
    return true;
  }
  if (msg->line.req.method.id == PJSIP_OPTIONS_METHOD) {
    pjsip_endpt_respond_stateless(endpoint, rdata, status_ok, nullptr, nullptr, nullptr);
    return true;
  }
  if (method_is(cseq->method, "MESSAGE")) {
    const uint32_t id = decimal_header(msg, "messageid");
    if (settings_.notifier) {
      const uint32_t time_stamp = decimal_header(msg, "messageTS");
      // A MESSAGE without a body delivers an empty text.
      const std::string body =
          msg->body && msg->body->data ? std::string(static_cast<const char*>(msg->body->data), msg->body->len) : "";
      settings_.notifier->MessageReceived(body, rdata->msg_info.to ? user_part(rdata->msg_info.to->uri) : "",
                                          rdata->msg_info.from ? user_part(rdata->msg_info.from->uri) : "", time_stamp,
                                          id);
    }
    // The list and the header live on this stack frame and are used only by the reply sent before
    // this block returns.
    pjsip_hdr headers;
    pj_list_init(&headers);
    const pj_str_t name = text("messageid");
    // Echoes the parsed number, so "007" comes back as "7" and a missing header as "0".
    const std::string value = std::to_string(id);
    const pj_str_t value_text = text(value);
    pjsip_generic_string_hdr header;
    pjsip_generic_string_hdr_init2(&header, const_cast<pj_str_t*>(&name), const_cast<pj_str_t*>(&value_text));
    pj_list_push_back(&headers, &header);
    pjsip_endpt_respond_stateless(endpoint, rdata, status_ok, nullptr, &headers, nullptr);
    return true;
  }
  return false;
}

}  // namespace tsycore
