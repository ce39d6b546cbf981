// The Opus codec as pjmedia uses it: a media endpoint with our factory registered, a codec
// allocated and opened through the codec manager, and tone and correlation helpers.
#pragma once

#include "useragent/opus_codec.h"

#include <pjlib.h>
#include <pjmedia.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace opus_test {

constexpr double pi = 3.14159265358979323846;

// Each sample is amplitude × sin(2π·hz·i/rate), and the length is rate × seconds truncated, so
// 16000 Hz for 1.0 s gives 16000 samples. With the default amplitude of 12000 every value stays
// well inside int16_t, so the cast never wraps.
inline std::vector<int16_t> tone(unsigned rate, double hz, double seconds, double amplitude = 12000) {
  std::vector<int16_t> samples(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(amplitude * std::sin(2 * pi * hz * static_cast<double>(i) / rate));
  return samples;
}

// The best normalised correlation of `b` against `a` over lags 0..max_lag (b delayed).
inline double best_correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t max_lag) {
  double best = 0;
  // The loop also stops once lag reaches b.size(), so b.size() - lag below never underflows. With
  // an empty b no lag is tried and the result is 0.
  for (size_t lag = 0; lag <= max_lag && lag < b.size(); ++lag) {
    // Only the overlap is compared: for a of 16000 samples, b of 32000 and lag 8000, n is 16000.
    const size_t n = std::min(a.size(), b.size() - lag);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = a[i], y = b[i + lag];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    // A lag where either side is all zeros is skipped, which avoids a division by zero. Because
    // best starts at 0, a negative correlation is never reported.
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// pjlib, a media endpoint, and our factory on its codec manager.
class media {
 public:
  // The steps run in order: pjlib, pool factory, endpoint, pool, then the clock rate, set before
  // the factory is registered. Construction succeeds only if the codec manager finds exactly one
  // codec with the id "opus".
  explicit media(unsigned clock_rate = 0) {
    if (pj_init() != PJ_SUCCESS) throw std::runtime_error("pj_init");
    pj_log_set_level(1);
    pj_caching_pool_init(&pool_factory_, &pj_pool_factory_default_policy, 0);
    if (pjmedia_endpt_create2(&pool_factory_.factory, nullptr, 0, &endpoint) != PJ_SUCCESS)
      throw std::runtime_error("pjmedia_endpt_create2");
    pool = pj_pool_create(&pool_factory_.factory, "test", 4000, 4000, nullptr);
    tsycore::opus_codec_set_clock_rate(clock_rate);
    if (tsycore::opus_codec_init(endpoint) != PJ_SUCCESS) throw std::runtime_error("opus_codec_init");
    manager = pjmedia_endpt_get_codec_mgr(endpoint);
    unsigned count = 1;
    const pj_str_t id = pj_str(const_cast<char*>("opus"));
    if (pjmedia_codec_mgr_find_codecs_by_id(manager, &id, &count, &info, nullptr) != PJ_SUCCESS || count != 1)
      throw std::runtime_error("opus is not registered");
  }
  // Teardown runs in reverse: the factory is deinitialised before the pool and endpoint it was
  // registered on go away, and pj_shutdown comes last.
  ~media() {
    tsycore::opus_codec_deinit();
    pj_pool_release(pool);
    pjmedia_endpt_destroy(endpoint);
    pj_caching_pool_destroy(&pool_factory_);
    pj_shutdown();
  }

  // Returns a copy of the manager's defaults for the one opus entry; the status of the call is not
  // checked.
  pjmedia_codec_param default_param() {
    pjmedia_codec_param param;
    pjmedia_codec_mgr_get_default_param(manager, info, &param);
    return param;
  }
  // The codec takes its memory from the shared pool, which is released only when this object is
  // destroyed.
  pjmedia_codec* open(pjmedia_codec_param param) {
    pjmedia_codec* codec = nullptr;
    if (pjmedia_codec_mgr_alloc_codec(manager, info, &codec) != PJ_SUCCESS) throw std::runtime_error("alloc");
    if (pjmedia_codec_init(codec, pool) != PJ_SUCCESS) throw std::runtime_error("init");
    if (pjmedia_codec_open(codec, &param) != PJ_SUCCESS) throw std::runtime_error("open");
    return codec;
  }
  // A codec is closed before it is handed back to the manager.
  void close(pjmedia_codec* codec) {
    pjmedia_codec_close(codec);
    pjmedia_codec_mgr_dealloc_codec(manager, codec);
  }

  pjmedia_endpt* endpoint = nullptr;
  pjmedia_codec_mgr* manager = nullptr;
  const pjmedia_codec_info* info = nullptr;
  pj_pool_t* pool = nullptr;

 private:
  pj_caching_pool pool_factory_;
};

// Encodes one PCM frame; empty on failure.
inline std::vector<uint8_t> encode(pjmedia_codec* codec, const int16_t* pcm, unsigned samples) {
  // Output space is 1500 bytes. The input size is in bytes, so 960 samples is 1920 bytes. The
  // vector is cut to frame.size, the length the encoder wrote.
  std::vector<uint8_t> out(1500);
  pjmedia_frame in{};
  in.type = PJMEDIA_FRAME_TYPE_AUDIO;
  in.buf = const_cast<int16_t*>(pcm);
  in.size = samples * sizeof(int16_t);
  pjmedia_frame frame{};
  frame.buf = out.data();
  if (pjmedia_codec_encode(codec, &in, static_cast<unsigned>(out.size()), &frame) != PJ_SUCCESS) return {};
  out.resize(frame.size);
  return out;
}

}  // namespace opus_test
