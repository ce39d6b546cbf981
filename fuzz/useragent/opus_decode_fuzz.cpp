// The Opus codec's receive path on hostile RTP payloads: the first byte chooses an extra
// frame index and whether to conceal a loss, the rest is the payload. Every frame parse()
// makes is decoded, then a frame with the chosen index; nothing may read past a buffer.
#include "useragent/opus_codec.h"

#include <pjlib.h>
#include <pjmedia.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct codec_under_test {
  pj_caching_pool pool_factory;
  pjmedia_endpt* endpoint = nullptr;
  pj_pool_t* pool = nullptr;
  pjmedia_codec* codec = nullptr;

  codec_under_test() {
    pj_init();
    pj_log_set_level(0);
    pj_caching_pool_init(&pool_factory, &pj_pool_factory_default_policy, 0);
    pjmedia_endpt_create2(&pool_factory.factory, nullptr, 0, &endpoint);
    pool = pj_pool_create(&pool_factory.factory, "fuzz", 4000, 4000, nullptr);
    tsycore::opus_codec_init(endpoint);
    pjmedia_codec_mgr* manager = pjmedia_endpt_get_codec_mgr(endpoint);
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static codec_under_test c;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  // An exact-size copy, so that any read past the payload is caught.
  std::vector<uint8_t> payload(data + 1, data + size);
  static uint64_t rtp_time = 0;
  rtp_time += 960;
  pj_timestamp ts;
  ts.u64 = rtp_time;
  pjmedia_frame frames[64];
  unsigned count = 64;
  if (pjmedia_codec_parse(c.codec, payload.data(), payload.size(), &ts, &count, frames) != PJ_SUCCESS) count = 0;
  std::vector<int16_t> pcm(5760);
  for (unsigned i = 0; i < count; ++i) {
    pjmedia_frame out{};
    out.buf = pcm.data();
    pjmedia_codec_decode(c.codec, &frames[i], static_cast<unsigned>(pcm.size() * 2), &out);
  }
  pjmedia_frame extra{};
  extra.type = PJMEDIA_FRAME_TYPE_AUDIO;
  extra.buf = payload.data();
  extra.size = payload.size();
  extra.bit_info = (count > 0 ? frames[0].bit_info & ~0xffu : 0) | (control & 0x3f);
  pjmedia_frame out{};
  out.buf = pcm.data();
  pjmedia_codec_decode(c.codec, &extra, static_cast<unsigned>(pcm.size() * 2), &out);
  if (control & 0x80) {
    pjmedia_frame concealed{};
    concealed.buf = pcm.data();
    pjmedia_codec_recover(c.codec, 320 * 2, &concealed);
  }
  return 0;
}
