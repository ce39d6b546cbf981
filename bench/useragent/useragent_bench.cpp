// The Opus adapter's cost per 20 ms frame against bare libopus calls with the same
// settings, and the embedded user agent's CPU use while idle.
//
// The side-by-side benchmarks alternate batches of our codec and bare libopus on the same
// frames, each timed in thread CPU time; "ratio" is bare time over ours (1.0: no overhead;
// the target is at least 0.95). The idle benchmark runs a user agent on its SIP thread
// (null sound device, registered with nothing answering) and reports the process's CPU
// time over wall time as "cpu_percent" of one core.
#include "useragent/opus_codec.h"
#include "useragent/pjsip_client.h"
#include "useragent/sip_thread.h"
#include "platform/deployment.h"

#include <benchmark/benchmark.h>
#include <opus.h>
#include <pjlib.h>
#include <pjmedia.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr unsigned rate = 16000;
constexpr unsigned frame_samples = rate / 50;
constexpr int frames_per_batch = 50;  // one second of audio

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A voice-like test signal: two tones with a slow amplitude change.
std::vector<int16_t> signal() {
  std::vector<int16_t> s(frame_samples * frames_per_batch);
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    s[i] = static_cast<int16_t>((6000 + 4000 * std::sin(2 * M_PI * 3 * t)) *
                                (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 1330 * t)));
  }
  return s;
}

// pjlib, a media endpoint with our factory, and one open codec.
struct our_codec {
  pj_caching_pool pool_factory;
  pjmedia_endpt* endpoint = nullptr;
  pj_pool_t* pool = nullptr;
  pjmedia_codec* codec = nullptr;
  pjmedia_codec_mgr* manager = nullptr;

  our_codec() {
    pj_init();
    pj_log_set_level(0);
    pj_caching_pool_init(&pool_factory, &pj_pool_factory_default_policy, 0);
    pjmedia_endpt_create2(&pool_factory.factory, nullptr, 0, &endpoint);
    pool = pj_pool_create(&pool_factory.factory, "bench", 4000, 4000, nullptr);
    tsycore::opus_codec_init(endpoint);
    manager = pjmedia_endpt_get_codec_mgr(endpoint);
    const pjmedia_codec_info* info = nullptr;
    unsigned count = 1;
    const pj_str_t id = pj_str(const_cast<char*>("opus"));
    pjmedia_codec_mgr_find_codecs_by_id(manager, &id, &count, &info, nullptr);
    pjmedia_codec_param param;
    pjmedia_codec_mgr_get_default_param(manager, info, &param);
    pjmedia_codec_mgr_alloc_codec(manager, info, &codec);
    pjmedia_codec_init(codec, pool);
    pjmedia_codec_open(codec, &param);
  }
  ~our_codec() {
    pjmedia_codec_close(codec);
    pjmedia_codec_mgr_dealloc_codec(manager, codec);
    tsycore::opus_codec_deinit();
    pj_pool_release(pool);
    pjmedia_endpt_destroy(endpoint);
    pj_caching_pool_destroy(&pool_factory);
    pj_shutdown();
  }
};

// Bare libopus, set up as our codec sets up its encoder.
struct bare_codec {
  OpusEncoder* encoder;
  OpusDecoder* decoder;
  bare_codec() {
    int error = 0;
    encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(2));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    decoder = opus_decoder_create(rate, 1, &error);
  }
  ~bare_codec() {
    opus_encoder_destroy(encoder);
    opus_decoder_destroy(decoder);
  }
};

void BM_OpusEncodeVsBare(benchmark::State& state) {
  our_codec ours;
  bare_codec bare;
  const auto input = signal();
  uint8_t out[1500];
  double ours_ns = 0, bare_ns = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    for (int f = 0; f < frames_per_batch; ++f) {
      pjmedia_frame in{};
      in.type = PJMEDIA_FRAME_TYPE_AUDIO;
      in.buf = const_cast<int16_t*>(input.data() + f * frame_samples);
      in.size = frame_samples * 2;
      pjmedia_frame frame{};
      frame.buf = out;
      pjmedia_codec_encode(ours.codec, &in, sizeof out, &frame);
      benchmark::DoNotOptimize(frame.size);
    }
    const double t1 = thread_cpu_ns();
    for (int f = 0; f < frames_per_batch; ++f)
      benchmark::DoNotOptimize(opus_encode(bare.encoder, input.data() + f * frame_samples, frame_samples, out, sizeof out));
    const double t2 = thread_cpu_ns();
    ours_ns += t1 - t0;
    bare_ns += t2 - t1;
  }
  const double frames = static_cast<double>(state.iterations()) * frames_per_batch;
  state.counters["ours_us_per_frame"] = ours_ns / frames / 1000;
  state.counters["bare_us_per_frame"] = bare_ns / frames / 1000;
  state.counters["ratio"] = bare_ns / std::max(ours_ns, 1.0);
}
BENCHMARK(BM_OpusEncodeVsBare);

void BM_OpusDecodeVsBare(benchmark::State& state) {
  our_codec ours;
  bare_codec bare;
  const auto input = signal();
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < frames_per_batch; ++f) {
    uint8_t out[1500];
    const int n = opus_encode(bare.encoder, input.data() + f * frame_samples, frame_samples, out, sizeof out);
    packets.emplace_back(out, out + std::max(n, 0));
  }
  int16_t pcm[5760];
  double ours_ns = 0, bare_ns = 0;
  uint64_t ts = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    for (auto& packet : packets) {
      // The media engine's path: parse the payload, then decode its frame.
      pj_timestamp timestamp;
      timestamp.u64 = ts += 960;
      pjmedia_frame frames[4];
      unsigned count = 4;
      pjmedia_codec_parse(ours.codec, packet.data(), packet.size(), &timestamp, &count, frames);
      pjmedia_frame frame{};
      frame.buf = pcm;
      pjmedia_codec_decode(ours.codec, &frames[0], sizeof pcm, &frame);
      benchmark::DoNotOptimize(frame.size);
    }
    const double t1 = thread_cpu_ns();
    for (auto& packet : packets)
      benchmark::DoNotOptimize(
          opus_decode(bare.decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm, 5760, 0));
    const double t2 = thread_cpu_ns();
    ours_ns += t1 - t0;
    bare_ns += t2 - t1;
  }
  const double frames = static_cast<double>(state.iterations()) * frames_per_batch;
  state.counters["ours_us_per_frame"] = ours_ns / frames / 1000;
  state.counters["bare_us_per_frame"] = bare_ns / frames / 1000;
  state.counters["ratio"] = bare_ns / std::max(ours_ns, 1.0);
}
BENCHMARK(BM_OpusDecodeVsBare);

uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

struct silent_notify : tsycore::IClientNotify {
  void PresenceReceived(const std::vector<tsycore::presence_entry>&) override {}
  void RegisterResult(int) override {}
  void SubscribeResult(const std::string&, int) override {}
  void MessageStatus(uint32_t, int) override {}
  void MessageReceived(const std::string&, const std::string&, const std::string&, uint32_t, uint32_t) override {}
  void IncomingCall(int, const std::string&) override {}
  void CallEvent2(int) override {}
  void CallEvent1(int) override {}
  void CallEvent3(int) override {}
  void CallMediaActive(int) override {}
  void CallDisconnected(int) override {}
  void CallCalling(int) override {}
  void PingResult(const std::string&, const std::string&, int, uint32_t, bool) override {}
};

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_UserAgentIdle(benchmark::State& state) {
  auto d = tsy::current_deployment();
  d.sound = tsy::sound_choice::null_device;
  tsy::set_deployment(d);
  silent_notify notify;
  tsycore::ua_settings settings;
  settings.own_port = free_udp_port();
  settings.communicator_port = free_udp_port();  // nothing answers there
  settings.media_port = free_udp_port();
  settings.notifier = &notify;
  tsycore::sip_thread thread(settings);
  thread.post(tsycore::WM_UA_REGISTER, tsycore::UaCommand{"", "idle", "", 1, 0});
  while (!tsycore::CPJSipClient::Instance()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Let the start-up settle (the library closes an idle sound device after a second).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_s();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpu += process_cpu_s() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_percent"] = 100 * cpu / std::max(wall, 1e-9);
}
BENCHMARK(BM_UserAgentIdle)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
