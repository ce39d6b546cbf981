/*
 * Plugs libopus into a pjmedia endpoint as one process-wide codec factory.
 * opus_codec_set_clock_rate must come before opus_codec_init, which snapshots the rate, builds the
 * factory pool and mutex, and registers the factory. Codec objects come from the factory pool, go
 * back to a mutex-guarded free list on dealloc and are reused, while each live codec owns a
 * private pool holding its encoder, decoder and decode buffer. codec_parse does not split a
 * packet's bytes: it hands out frames that all point at the whole packet, with a bit-info word
 * naming the packet and the frame's index. codec_decode decodes the packet once when that word
 * names a new packet, then copies out the indexed slice.
 */
#include "useragent/opus_codec.h"

#include <opus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace tsycore {
namespace {

constexpr const char* log_source = "pj_opus.c";
// PJ_LOG takes its level as a literal: 3 info, 4 detail, 5 trace.

constexpr unsigned default_clock_rate = 16000;
constexpr unsigned rtp_clock_rate = 48000;  // an Opus stream's RTP timestamps count at 48 kHz
// Offered by enum_info; default_attr copies whatever payload type the requested info carries
// instead of using this constant.
constexpr unsigned payload_type = 19;
constexpr unsigned mono = 1;
constexpr unsigned average_bitrate = 20000;
constexpr unsigned maximum_bitrate = 32000;
constexpr unsigned max_rx_frame_size = 480;
constexpr unsigned frame_ms = 20;
constexpr unsigned pcm_bits = 16;
constexpr int complexity = 2;
constexpr int longest_packet_samples = 5760;  // 120 ms at 48 kHz
constexpr int min_average_bitrate = 6000;
constexpr int max_average_bitrate = 510000;
// Used as both the initial size and the growth increment of the factory pool; codec_pool_size does
// the same for each codec's own pool.
constexpr size_t factory_pool_size = 4000;
constexpr size_t codec_pool_size = 512;

// Bit-info word of a parsed frame. It stays within 16 bits: the media stream reads a
// larger word as the codec announcing a new decoding ptime and resets its jitter buffer.
constexpr unsigned index_bits = 0xff;
// Layout of bit_info: bits 0-7 hold the frame's index within its packet, bits 8-15 a packet tag.
// For example, timestamp 960 gives tag 960/120 = 8, so frame 1 carries 1 | 8<<8 = 0x801.
constexpr unsigned packet_tag_shift = 8;
constexpr unsigned packet_tag_bits = 0xff;
constexpr unsigned shortest_frame_ticks = 120;  // 2.5 ms at 48 kHz

// Per-codec state, built by placement new in the factory pool and reset to these defaults on every
// alloc_codec.
struct codec_data {
  // Released by dealloc_codec; the encoder, decoder and decoded buffer are carved from it, so they
  // live exactly as long as it does.
  pj_pool_t* pool = nullptr;  // "opuscodec"
  unsigned bytes_per_sample = 0;
  unsigned clock_rate = 0;
  unsigned channels = mono;
  // Set by codec_open only after the matching libopus init succeeds; encode, decode and recover
  // refuse to run until then, and codec_close clears both without freeing anything.
  bool encoder_ready = false;
  bool decoder_ready = false;
  OpusEncoder* encoder = nullptr;
  OpusDecoder* decoder = nullptr;
  // With 16-bit mono samples this is 2 * 1 * 5760 = 11520 bytes, enough for the longest Opus
  // packet.
  uint8_t* decoded = nullptr;  // room for longest_packet_samples per channel
  unsigned decoded_bytes = 0;
  unsigned decoded_samples_per_frame = 0;
  // codec_decode compares the incoming packet part of bit_info with this to skip decoding a packet
  // it already holds.
  pj_uint32_t decoded_packet = 0;  // bit-info of the decoded packet, index cleared
};

struct opus_factory {
  pjmedia_codec_factory base;
  pjmedia_endpt* endpoint = nullptr;  // null while not registered
  unsigned clock_rate = 0;
  pj_pool_t* pool = nullptr;  // "opus codecs"
  pj_mutex_t* mutex = nullptr;
  // Head of the recycled pjmedia_codec objects; they are never freed one by one, only together
  // with the factory pool.
  pjmedia_codec free_list;
  // Decimal text of the factory clock rate; default_attr's fmtp entry points into this array
  // rather than copying it, so it must stay alive.
  char playback_rate[16] = {};
};

// 0 means the 16000 Hz default; opus_codec_init is the only reader.
unsigned configured_clock_rate = 0;
opus_factory factory;

pj_str_t text(const char* s) { return pj_str(const_cast<char*>(s)); }

bool ours(const pjmedia_codec_factory* f) { return f == &factory.base; }

// Yields null for a null codec or one made by another factory, which makes every codec operation
// return PJ_EINVAL.
codec_data* data_of(pjmedia_codec* codec) {
  return codec && codec->factory == &factory.base ? static_cast<codec_data*>(codec->codec_data) : nullptr;
}

long integer(const pj_str_t& value) { return pj_strtol(&value); }

// Factory operations.

pj_status_t test_alloc(pjmedia_codec_factory* f, const pjmedia_codec_info* info) {
  // Accepts only audio named "opus" (case-insensitive) at one of the five Opus sampling rates;
  // every other request is refused as unsupported.
  if (!f || !info || !ours(f)) return PJ_EINVAL;
  if (info->type != PJMEDIA_TYPE_AUDIO || pj_stricmp2(&info->encoding_name, "opus") != 0) return PJMEDIA_CODEC_EUNSUP;
  switch (info->clock_rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000: return PJ_SUCCESS;
    default: return PJMEDIA_CODEC_EUNSUP;
  }
}

// When the table is full the parameter is dropped silently; the name and value are referenced, not
// copied.
void add_fmtp(pjmedia_codec_fmtp& fmtp, const char* name, const char* value) {
  if (fmtp.cnt >= PJMEDIA_CODEC_MAX_FMTP_CNT) return;
  fmtp.param[fmtp.cnt].name = text(name);
  fmtp.param[fmtp.cnt].val = text(value);
  ++fmtp.cnt;
}

pj_status_t default_attr(pjmedia_codec_factory* f, const pjmedia_codec_info* info, pjmedia_codec_param* attr) {
  if (!f || !info || !attr || !ours(f)) return PJ_EINVAL;
  // Zeroing also resets the fmtp count, so add_fmtp starts at slot 0.
  pj_bzero(attr, sizeof *attr);
  attr->info.clock_rate = factory.clock_rate;
  attr->info.channel_cnt = mono;
  attr->info.avg_bps = average_bitrate;
  attr->info.max_bps = maximum_bitrate;
  attr->info.max_rx_frame_size = max_rx_frame_size;
  attr->info.frm_ptime = frame_ms;
  attr->info.pcm_bits_per_sample = pcm_bits;
  attr->info.pt = static_cast<pj_uint8_t>(info->pt);
  attr->setting.frm_per_pkt = 1;
  attr->setting.vad = 0;
  attr->setting.plc = 1;
  pjmedia_codec_fmtp& fmtp = attr->setting.dec_fmtp;
  // With plc 1, vad 0 and mono just set, only the maxplaybackrate line can fire: at the default
  // 16000 Hz it adds maxplaybackrate=16000, while at 48000 Hz nothing is added.
  if (!attr->setting.plc) add_fmtp(fmtp, "useinbandfec", "0");
  if (attr->setting.vad) add_fmtp(fmtp, "usedtx", "1");
  if (attr->info.channel_cnt == 2) add_fmtp(fmtp, "stereo", "1");
  if (attr->info.clock_rate < rtp_clock_rate) add_fmtp(fmtp, "maxplaybackrate", factory.playback_rate);
  return PJ_SUCCESS;
}

pj_status_t enum_info(pjmedia_codec_factory* f, unsigned* count, pjmedia_codec_info codecs[]) {
  // Fills one entry only, so the caller must offer room for at least one.
  if (!f || !count || !codecs || *count == 0 || !ours(f)) return PJ_EINVAL;
  pj_bzero(&codecs[0], sizeof codecs[0]);
  codecs[0].type = PJMEDIA_TYPE_AUDIO;
  codecs[0].pt = payload_type;
  codecs[0].encoding_name = text("opus");
  codecs[0].clock_rate = factory.clock_rate;
  codecs[0].channel_cnt = mono;
  *count = 1;
  return PJ_SUCCESS;
}

pj_status_t codec_close(pjmedia_codec* codec);
extern pjmedia_codec_op codec_operations;

// Reuses a codec from the free list or, failing that, carves a new one from the shared factory
// pool; the mutex is dropped between the two tries. Either way the codec then gets a fresh private
// pool.
pj_status_t alloc_codec(pjmedia_codec_factory* f, const pjmedia_codec_info* info, pjmedia_codec** result) {
  if (!f || !info || !result || !ours(f)) return PJ_EINVAL;
  pjmedia_codec* codec = nullptr;
  pj_mutex_lock(factory.mutex);
  if (!pj_list_empty(&factory.free_list)) {
    codec = factory.free_list.next;
    pj_list_erase(codec);
  }
  pj_mutex_unlock(factory.mutex);
  if (!codec) {
    pj_mutex_lock(factory.mutex);
    codec = static_cast<pjmedia_codec*>(pj_pool_zalloc(factory.pool, sizeof(pjmedia_codec)));
    void* private_data = codec ? pj_pool_zalloc(factory.pool, sizeof(codec_data)) : nullptr;
    pj_mutex_unlock(factory.mutex);
    if (!codec || !private_data) return PJ_ENOMEM;
    // The zeroed pool memory becomes a codec_data through placement new, so its default member
    // values apply.
    codec->codec_data = new (private_data) codec_data;
    codec->factory = f;
    codec->op = &codec_operations;
  }
  auto* data = static_cast<codec_data*>(codec->codec_data);
  *data = codec_data{};
  data->pool = pjmedia_endpt_create_pool(factory.endpoint, "opuscodec", codec_pool_size, codec_pool_size);
  if (!data->pool) {
    pj_mutex_lock(factory.mutex);
    // A codec whose pool could not be made returns to the free list rather than being lost.
    pj_list_push_back(&factory.free_list, codec);
    pj_mutex_unlock(factory.mutex);
    return PJ_ENOMEM;
  }
  *result = codec;
  return PJ_SUCCESS;
}

pj_status_t dealloc_codec(pjmedia_codec_factory* f, pjmedia_codec* codec) {
  codec_data* data = data_of(codec);
  if (!f || !ours(f) || !data) return PJ_EINVAL;
  // Closing here only clears the ready flags; the memory goes with the pool below.
  if (data->encoder_ready || data->decoder_ready) codec_close(codec);
  pj_pool_t* pool = data->pool;
  // Cleared before the push so a codec sitting on the free list never holds a pool; the release
  // then happens outside the lock.
  data->pool = nullptr;
  pj_mutex_lock(factory.mutex);
  pj_list_push_back(&factory.free_list, codec);
  pj_mutex_unlock(factory.mutex);
  if (pool) pj_pool_release(pool);
  return PJ_SUCCESS;
}

pj_status_t factory_destroy() { return opus_codec_deinit(); }

pjmedia_codec_factory_op factory_operations = {&test_alloc,  &default_attr,  &enum_info,
                                               &alloc_codec, &dealloc_codec, &factory_destroy};

// Codec operations.

pj_status_t codec_init(pjmedia_codec* codec, pj_pool_t*) { return data_of(codec) ? PJ_SUCCESS : PJ_EINVAL; }

// Picks the narrowest Opus band that covers the wished playback rate: 16000 gives wideband, 20000
// superwideband. Anything above 48000 gives 0, and the caller then leaves the bandwidth unchanged.
int bandwidth_for(long playback_rate) {
  if (playback_rate <= 8000) return OPUS_BANDWIDTH_NARROWBAND;
  if (playback_rate <= 12000) return OPUS_BANDWIDTH_MEDIUMBAND;
  if (playback_rate <= 16000) return OPUS_BANDWIDTH_WIDEBAND;
  if (playback_rate <= 24000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
  if (playback_rate <= 48000) return OPUS_BANDWIDTH_FULLBAND;
  return 0;
}

// The remote side's wishes, in order; the walk ends at "useinbandfec".
void apply_encoder_fmtp(OpusEncoder* encoder, const pjmedia_codec_fmtp& fmtp) {
  for (unsigned i = 0; i < fmtp.cnt && i < PJMEDIA_CODEC_MAX_FMTP_CNT; ++i) {
    const pj_str_t& name = fmtp.param[i].name;
    const long value = integer(fmtp.param[i].val);
    if (pj_stricmp2(&name, "useinbandfec") == 0) {
      opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(static_cast<opus_int32>(value)));
      break;
    }
    if (pj_stricmp2(&name, "maxaveragebitrate") == 0) {
      // A bitrate outside 6000..510000 bits/s is ignored, leaving the earlier setting.
      if (value >= min_average_bitrate && value <= max_average_bitrate)
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(value)));
    } else if (pj_stricmp2(&name, "maxplaybackrate") == 0) {
      if (const int bandwidth = bandwidth_for(value)) opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(bandwidth));
    } else if (pj_stricmp2(&name, "usedtx") == 0) {
      opus_encoder_ctl(encoder, OPUS_SET_DTX(static_cast<opus_int32>(value)));
    }
  }
}

// Sets up the encoder, then the decode buffer, then the decoder, all inside the codec's pool. A
// channel count of exactly 2 means stereo; any other value is treated as mono.
pj_status_t codec_open(pjmedia_codec* codec, pjmedia_codec_param* param) {
  codec_data* data = data_of(codec);
  if (!data || !param || !data->pool) return PJ_EINVAL;
  PJ_LOG(4, (log_source, "Clock rate is %d ", param->info.clock_rate));
  data->clock_rate = param->info.clock_rate;
  data->channels = param->info.channel_cnt == 2 ? 2 : 1;
  // The libopus calls take 16-bit samples.
  if (param->info.pcm_bits_per_sample != pcm_bits) return PJ_EINVAL;

  const int channel_count = static_cast<int>(data->channels);
  data->encoder = static_cast<OpusEncoder*>(pj_pool_zalloc(data->pool, opus_encoder_get_size(channel_count)));
  if (!data->encoder) return PJ_ENOMEM;
  int error =
      opus_encoder_init(data->encoder, static_cast<opus_int32>(data->clock_rate), channel_count, OPUS_APPLICATION_VOIP);
  if (error != OPUS_OK) {
    PJ_LOG(3, (log_source, "Unable to init encoder : %d", error));
    return PJ_EINVAL;
  }
  opus_encoder_ctl(data->encoder, OPUS_SET_COMPLEXITY(complexity));
  opus_encoder_ctl(data->encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  // The remote fmtp comes after the defaults, so for example maxaveragebitrate overrides libopus's
  // own bitrate choice.
  apply_encoder_fmtp(data->encoder, param->setting.enc_fmtp);
  data->encoder_ready = true;
  // 16 bits give 2 bytes per sample.
  data->bytes_per_sample = param->info.pcm_bits_per_sample / 8;
  data->decoded = static_cast<uint8_t*>(
      pj_pool_zalloc(data->pool, data->bytes_per_sample * data->channels * longest_packet_samples));
  if (!data->decoded) return PJ_ENOMEM;
  data->decoded_bytes = 0;
  data->decoded_packet = 0;

  data->decoder = static_cast<OpusDecoder*>(pj_pool_zalloc(data->pool, opus_decoder_get_size(channel_count)));
  if (!data->decoder) return PJ_ENOMEM;
  error = opus_decoder_init(data->decoder, static_cast<opus_int32>(data->clock_rate), channel_count);
  if (error != OPUS_OK) {
    PJ_LOG(3, (log_source, "Unable to init decoder : %d", error));
    return PJ_EINVAL;
  }
  data->decoder_ready = true;
  return PJ_SUCCESS;
}

// A later codec_open allocates a new encoder and decoder in the same pool; the old ones stay in it
// until dealloc_codec.
pj_status_t codec_close(pjmedia_codec* codec) {
  codec_data* data = data_of(codec);
  if (!data) return PJ_EINVAL;
  data->encoder_ready = false;
  data->decoder_ready = false;
  PJ_LOG(5, (log_source, "OPUS codec closed"));
  return PJ_SUCCESS;
}

// Accepts any new parameters but applies none of them.
pj_status_t codec_modify(pjmedia_codec* codec, const pjmedia_codec_param*) {
  return data_of(codec) ? PJ_SUCCESS : PJ_EINVAL;
}

// At 16000 Hz, an RTP timestamp of 96000 gives base 96000*16000/48000 = 32000; with 20 ms frames
// (320 samples) frame i starts at 32000 + 320i. The tag is 96000/120 = 800, masked to 32, so frame
// 1 gets bit_info 1 | 32<<8 = 0x2001.
pj_status_t codec_parse(pjmedia_codec* codec, void* packet, pj_size_t size, const pj_timestamp* timestamp,
                        unsigned* frame_count, pjmedia_frame frames[]) {
  codec_data* data = data_of(codec);
  if (!data || !timestamp || !frame_count || !frames) return PJ_EINVAL;
  const auto* bytes = static_cast<const unsigned char*>(packet);
  // libopus reports an unreadable packet with a negative count; the packet then yields zero frames
  // and the call still succeeds.
  const int count = bytes && size > 0 ? opus_packet_get_nb_frames(bytes, static_cast<opus_int32>(size)) : 0;
  if (count <= 0 || data->clock_rate == 0) {
    *frame_count = 0;
    return PJ_SUCCESS;
  }
  const unsigned samples_per_frame =
      static_cast<unsigned>(opus_packet_get_samples_per_frame(bytes, static_cast<opus_int32>(data->clock_rate)));
  // Tells this packet from the one before it: its start in 2.5 ms steps.
  const unsigned tag = static_cast<unsigned>(timestamp->u64 / shortest_frame_ticks) & packet_tag_bits;
  const pj_uint64_t base = timestamp->u64 * data->clock_rate / rtp_clock_rate;
  // Frames beyond the caller's array size are dropped.
  const unsigned emitted = std::min(static_cast<unsigned>(count), *frame_count);
  for (unsigned i = 0; i < emitted; ++i) {
    frames[i].type = PJMEDIA_FRAME_TYPE_AUDIO;
    frames[i].buf = packet;
    frames[i].size = size;
    frames[i].timestamp.u64 = base + static_cast<pj_uint64_t>(i) * samples_per_frame;
    frames[i].bit_info = i | (tag << packet_tag_shift);
  }
  *frame_count = emitted;
  return PJ_SUCCESS;
}

pj_status_t codec_encode(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size, pjmedia_frame* output) {
  codec_data* data = data_of(codec);
  if (!data || !input || !output || !data->encoder_ready) return PJ_EINVAL;
  // Input bytes become per-channel samples: 640 bytes of 16-bit mono is 320 samples, 20 ms at
  // 16000 Hz.
  const int samples = static_cast<int>(input->size / (data->bytes_per_sample * data->channels));
  const opus_int32 encoded = opus_encode(data->encoder, static_cast<const opus_int16*>(input->buf), samples,
                                         static_cast<unsigned char*>(output->buf), static_cast<opus_int32>(out_size));
  if (encoded < 0) {
    PJ_LOG(3, (log_source, "Impossible to encode packet %d", encoded));
    return opus_status(encoded);
  }
  output->type = PJMEDIA_FRAME_TYPE_AUDIO;
  output->size = static_cast<pj_size_t>(encoded);
  output->timestamp = input->timestamp;
  output->bit_info = input->bit_info;
  return PJ_SUCCESS;
}

pj_status_t codec_decode(pjmedia_codec* codec, const pjmedia_frame* input, unsigned out_size, pjmedia_frame* output) {
  codec_data* data = data_of(codec);
  if (!data || !input || !output || !data->decoder_ready) return PJ_EINVAL;
  const pj_uint32_t packet = input->bit_info & ~index_bits;
  const unsigned index = input->bit_info & index_bits;
  const unsigned frame_unit = data->bytes_per_sample * data->channels;
  // Decodes the whole packet on its first frame. A 40 ms packet at 16000 Hz decodes to 640
  // samples, or 1280 bytes; with 320 samples per frame each slice is 640 bytes, and index 1 copies
  // bytes 640-1279. A bit_info of 0 always decodes again, because it also matches the initial
  // decoded_packet of 0.
  if (packet != data->decoded_packet || input->bit_info == 0) {
    const int samples =
        opus_decode(data->decoder, static_cast<const unsigned char*>(input->buf), static_cast<opus_int32>(input->size),
                    reinterpret_cast<opus_int16*>(data->decoded), longest_packet_samples, 0);
    // Recorded before the result is checked, so after a failure the other frames of the same
    // packet do not retry the decode and return EFAILED instead.
    data->decoded_packet = packet;
    if (samples <= 0) {
      PJ_LOG(3, (log_source, "Failed to decode frame (err=%d)", samples));
      data->decoded_bytes = 0;
    } else {
      data->decoded_bytes = static_cast<unsigned>(samples) * frame_unit;
      // The frame length comes from the packet's table-of-contents byte at the codec's clock rate;
      // an empty input falls back to treating the whole decode as one frame.
      const int per_frame = input->buf && input->size > 0
                                ? opus_packet_get_samples_per_frame(static_cast<const unsigned char*>(input->buf),
                                                                    static_cast<opus_int32>(data->clock_rate))
                                : samples;
      data->decoded_samples_per_frame = static_cast<unsigned>(per_frame);
    }
  }
  if (data->decoded_bytes == 0) {
    output->type = PJMEDIA_FRAME_TYPE_NONE;
    output->buf = nullptr;
    output->size = 0;
    return PJMEDIA_CODEC_EFAILED;
  }
  const unsigned frame_length = frame_unit * data->decoded_samples_per_frame;
  if (out_size < frame_length) return PJMEDIA_CODEC_EPCMTOOSHORT;
  // A frame index past the packet's decoded samples has no slice to copy.
  if (static_cast<pj_uint64_t>(frame_length) * (index + 1) > data->decoded_bytes) return PJMEDIA_CODEC_EFAILED;
  std::memcpy(output->buf, data->decoded + static_cast<size_t>(frame_length) * index, frame_length);
  output->type = PJMEDIA_FRAME_TYPE_AUDIO;
  output->size = frame_length;
  output->timestamp = input->timestamp;
  return PJ_SUCCESS;
}

pj_status_t codec_recover(pjmedia_codec* codec, unsigned out_size, pjmedia_frame* output) {
  codec_data* data = data_of(codec);
  if (!data || !output || !data->decoder_ready) return PJ_EINVAL;
  const unsigned frame_unit = data->bytes_per_sample * data->channels;
  // Passing no data asks libopus for concealment audio, written straight into the output buffer
  // and capped at out_size divided by the bytes per sample.
  const int samples = opus_decode(data->decoder, nullptr, 0, static_cast<opus_int16*>(output->buf),
                                  static_cast<int>(out_size / frame_unit), 0);
  if (samples < 0) {
    PJ_LOG(3, (log_source, "Failed to recover opus frame %d", samples));
    return PJ_EINVAL;
  }
  if (samples == 0) {
    output->type = PJMEDIA_FRAME_TYPE_NONE;
    output->buf = nullptr;
    output->size = 0;
    return PJ_SUCCESS;
  }
  output->type = PJMEDIA_FRAME_TYPE_AUDIO;
  output->size = static_cast<pj_size_t>(samples) * frame_unit;
  return PJ_SUCCESS;
}

pjmedia_codec_op codec_operations = {&codec_init,  &codec_open,   &codec_close,  &codec_modify,
                                     &codec_parse, &codec_encode, &codec_decode, &codec_recover};

}  // namespace

void opus_codec_set_clock_rate(unsigned hz) { configured_clock_rate = hz; }

// Turns a negative libopus error code into a pjlib status; any code not listed becomes
// PJMEDIA_ERROR.
pj_status_t opus_status(int opus_error) {
  switch (opus_error) {
    case OPUS_BAD_ARG: return PJ_EINVAL;
    case OPUS_BUFFER_TOO_SMALL: return PJMEDIA_CODEC_EPCMTOOSHORT;
    case OPUS_INTERNAL_ERROR:
    case OPUS_ALLOC_FAIL: return PJMEDIA_CODEC_EFAILED;
    case OPUS_INVALID_PACKET: return PJMEDIA_CODEC_EBADBITSTREAM;
    case OPUS_UNIMPLEMENTED: return PJ_ENOTSUP;
    case OPUS_INVALID_STATE: return PJ_EINVALIDOP;
    default: return PJMEDIA_ERROR;
  }
}

pj_status_t opus_codec_init(pjmedia_endpt* endpoint) {
  // A non-null endpoint marks the factory as registered, so repeated calls succeed without doing
  // anything.
  if (factory.endpoint) return PJ_SUCCESS;
  if (!endpoint) return PJ_EINVAL;
  factory.base.factory_data = nullptr;
  factory.base.op = &factory_operations;
  factory.clock_rate = configured_clock_rate ? configured_clock_rate : default_clock_rate;
  // 16 bytes hold any unsigned value in decimal.
  std::snprintf(factory.playback_rate, sizeof factory.playback_rate, "%u", factory.clock_rate);
  pj_list_init(&factory.free_list);
  factory.pool = pjmedia_endpt_create_pool(endpoint, "opus codecs", factory_pool_size, factory_pool_size);
  if (!factory.pool) return PJ_ENOMEM;
  pj_status_t status = pj_mutex_create_simple(factory.pool, "opus codecs", &factory.mutex);
  if (status != PJ_SUCCESS) {
    pj_pool_release(factory.pool);
    factory.pool = nullptr;
    return status;
  }
  PJ_LOG(5, (log_source, "Init opus"));
  pjmedia_codec_mgr* manager = pjmedia_endpt_get_codec_mgr(endpoint);
  status = manager ? pjmedia_codec_mgr_register_factory(manager, &factory.base) : PJ_EINVALIDOP;
  // Unwinds the mutex and pool and leaves endpoint null, so a later call can try again from the
  // start.
  if (status != PJ_SUCCESS) {
    pj_mutex_destroy(factory.mutex);
    pj_pool_release(factory.pool);
    factory.mutex = nullptr;
    factory.pool = nullptr;
    return status;
  }
  factory.endpoint = endpoint;
  PJ_LOG(5, (log_source, "Init opus > DONE"));
  return PJ_SUCCESS;
}

pj_status_t opus_codec_deinit() {
  // With the codec manager missing, returns without touching any state.
  if (!factory.endpoint) return PJ_SUCCESS;
  pjmedia_codec_mgr* manager = pjmedia_endpt_get_codec_mgr(factory.endpoint);
  if (!manager) return PJ_EINVALIDOP;
  pjmedia_codec_mgr_unregister_factory(manager, &factory.base);
  pj_mutex_destroy(factory.mutex);
  // Releasing the factory pool also frees every codec object on the free list; each codec's
  // private pool is released only by dealloc_codec.
  pj_pool_release(factory.pool);
  factory.mutex = nullptr;
  factory.pool = nullptr;
  factory.endpoint = nullptr;
  return PJ_SUCCESS;
}

}  // namespace tsycore
