/*
 * Chooses the user agent's sound device and provides a pjmedia audio driver with one device whose
 * streams use no hardware. Each stream is a pool-allocated file_stream driven by a pjmedia_clock
 * that ticks once per frame. On each tick on_tick pulls a microphone frame from the WAV source or
 * the echo ring, passes it to the record callback, asks the play callback for a speaker frame,
 * stores that frame in the echo ring and writes it to the WAV recorder. The factory is a
 * function-level static, registered with pjmedia on first need and found afterwards by driver and
 * device name. select_sound_device maps the deployment's choice onto pjsua's device parameters.
 */
#include "useragent/sound_device.h"

#include "platform/deployment.h"
#include "platform/log.h"

#include <pjmedia-audiodev/audiodev_imp.h>
#include <pjmedia_audiodev.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tsycore {
namespace {

constexpr const char* driver_name = "tessary";
constexpr const char* device_name = "file";
constexpr unsigned default_rate = 16000;
constexpr unsigned unity_volume = 100;
constexpr unsigned echo_delay_ms = 500;
constexpr unsigned supported_caps =
    PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING | PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;

// base must stay the first member: pjmedia hands back the base pointer, which
// factory_create_stream casts to file_factory.
struct file_factory {
  pjmedia_aud_dev_factory base;
  pj_pool_factory* pool_factory = nullptr;
};

// base comes first for the same reason: every stream operation casts the pjmedia_aud_stream
// pointer back to file_stream.
struct file_stream {
  pjmedia_aud_stream base;
  pj_pool_t* pool = nullptr;
  pjmedia_aud_param param;
  pjmedia_aud_rec_cb rec_cb = nullptr;
  pjmedia_aud_play_cb play_cb = nullptr;
  void* user_data = nullptr;
  pjmedia_port* source = nullptr;    // the WAV player, resampled when needed; null without a file
  pjmedia_port* recorder = nullptr;  // null without a file
  pjmedia_clock* clock = nullptr;
  pj_int16_t* capture = nullptr;
  pj_int16_t* playback = nullptr;
  unsigned input_volume = unity_volume;
  unsigned output_volume = unity_volume;
  // Sample counters used as frame timestamps, each advanced by samples_per_frame per tick.
  pj_timestamp captured{};
  pj_timestamp played{};
  // The echo device: a ring of frames the speaker played, read back as the microphone.
  pj_int16_t* echo = nullptr;
  // echo_frames is the ring's length in frames; echo_next is the slot read as the microphone and
  // then overwritten with the speaker frame in the same tick.
  unsigned echo_frames = 0;
  unsigned echo_next = 0;
};

// Multiplies by volume/100 in long arithmetic and clamps to 16 bits; e.g. 20000 at volume 200
// gives 40000, clamped to 32767, and volume 0 gives silence.
void scale(pj_int16_t* samples, unsigned count, unsigned volume) {
  if (volume == unity_volume) return;
  for (unsigned i = 0; i < count; ++i) {
    const long v = static_cast<long>(samples[i]) * static_cast<long>(volume) / static_cast<long>(unity_volume);
    samples[i] = static_cast<pj_int16_t>(std::clamp(v, -32768L, 32767L));
  }
}

// One frame period of the stream's clock: a microphone frame up, a speaker frame down.
void on_tick(const pj_timestamp*, void* user_data) {
  auto* s = static_cast<file_stream*>(user_data);
  const unsigned samples = s->param.samples_per_frame;
  const pj_size_t bytes = samples * sizeof(pj_int16_t);

  pjmedia_frame frame{};
  frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
  frame.buf = s->capture;
  frame.size = bytes;
  bool have_audio = false;
  if (s->source) {
    // A failed read or a non-audio frame, such as after the non-looping file has ended, leaves
    // have_audio false, so the microphone frame becomes silence.
    have_audio = pjmedia_port_get_frame(s->source, &frame) == PJ_SUCCESS && frame.type == PJMEDIA_FRAME_TYPE_AUDIO;
  }
  // In echo mode there is no source: the microphone reads the slot written echo_frames ticks
  // earlier; 25 slots of 20 ms delay the echo by 500 ms.
  pj_int16_t* echo_slot = s->echo ? s->echo + static_cast<size_t>(s->echo_next) * samples : nullptr;
  if (echo_slot) {
    std::memcpy(s->capture, echo_slot, bytes);
    have_audio = true;
  }
  if (!have_audio) std::memset(s->capture, 0, bytes);
  scale(s->capture, samples, s->input_volume);
  // The frame fields are set again because the source's get_frame may have changed type, size or
  // timestamp.
  frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
  frame.buf = s->capture;
  frame.size = bytes;
  frame.timestamp = s->captured;
  frame.bit_info = 0;
  s->captured.u64 += samples;
  if (s->rec_cb) s->rec_cb(s->user_data, &frame);

  pjmedia_frame out{};
  out.type = PJMEDIA_FRAME_TYPE_AUDIO;
  out.buf = s->playback;
  out.size = bytes;
  out.timestamp = s->played;
  s->played.u64 += samples;
  // Only an audio frame of exactly one frame's size counts; anything else becomes silence, so the
  // ring and the recording keep one frame per tick.
  const bool played = s->play_cb && s->play_cb(s->user_data, &out) == PJ_SUCCESS &&
                      out.type == PJMEDIA_FRAME_TYPE_AUDIO && out.size == bytes;
  if (!played) std::memset(s->playback, 0, bytes);
  // The ring stores the speaker frame before output scaling, so the echo does not depend on the
  // output volume; the input volume applies when it is read back.
  if (echo_slot) {
    std::memcpy(echo_slot, s->playback, bytes);
    s->echo_next = (s->echo_next + 1) % s->echo_frames;
  }
  scale(s->playback, samples, s->output_volume);
  if (s->recorder) {
    out.type = PJMEDIA_FRAME_TYPE_AUDIO;
    out.buf = s->playback;
    out.size = bytes;
    pjmedia_port_put_frame(s->recorder, &out);
  }
}

pj_status_t stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* param) {
  auto* s = reinterpret_cast<file_stream*>(strm);
  *param = s->param;
  // The two volume capabilities are always reported, with the current values, whatever flags the
  // stream was opened with.
  param->flags |= supported_caps;
  param->input_vol = s->input_volume;
  param->output_vol = s->output_volume;
  return PJ_SUCCESS;
}

pj_status_t stream_get_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, void* value) {
  auto* s = reinterpret_cast<file_stream*>(strm);
  if (cap == PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING) {
    *static_cast<unsigned*>(value) = s->input_volume;
    return PJ_SUCCESS;
  }
  if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) {
    *static_cast<unsigned*>(value) = s->output_volume;
    return PJ_SUCCESS;
  }
  return PJMEDIA_EAUD_INVCAP;
}

pj_status_t stream_set_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, const void* value) {
  auto* s = reinterpret_cast<file_stream*>(strm);
  if (cap == PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING) {
    // Any value is stored without a range check; scale clamps its effect on the samples.
    s->input_volume = *static_cast<const unsigned*>(value);
    return PJ_SUCCESS;
  }
  if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) {
    s->output_volume = *static_cast<const unsigned*>(value);
    return PJ_SUCCESS;
  }
  return PJMEDIA_EAUD_INVCAP;
}

pj_status_t stream_start(pjmedia_aud_stream* strm) {
  return pjmedia_clock_start(reinterpret_cast<file_stream*>(strm)->clock);
}

pj_status_t stream_stop(pjmedia_aud_stream* strm) {
  return pjmedia_clock_stop(reinterpret_cast<file_stream*>(strm)->clock);
}

pj_status_t stream_destroy(pjmedia_aud_stream* strm) {
  auto* s = reinterpret_cast<file_stream*>(strm);
  if (s->clock) pjmedia_clock_destroy(s->clock);
  if (s->source) pjmedia_port_destroy(s->source);
  if (s->recorder) pjmedia_port_destroy(s->recorder);
  // Releasing the pool frees the file_stream itself, so s must not be touched after this; the
  // ports are destroyed first for that reason.
  pj_pool_release(s->pool);
  return PJ_SUCCESS;
}

pjmedia_aud_stream_op stream_operations = {&stream_get_param, &stream_get_cap, &stream_set_cap,
                                           &stream_start,     &stream_stop,    &stream_destroy};

pj_status_t factory_init(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
pj_status_t factory_destroy(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
// Exactly one device, index 0; factory_info and factory_default_param reject any other index.
unsigned factory_count(pjmedia_aud_dev_factory*) { return 1; }
pj_status_t factory_refresh(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }

pj_status_t factory_info(pjmedia_aud_dev_factory*, unsigned index, pjmedia_aud_dev_info* info) {
  if (index != 0) return PJMEDIA_EAUD_INVDEV;
  pj_bzero(info, sizeof *info);
  pj_ansi_strxcpy(info->name, device_name, sizeof info->name);
  pj_ansi_strxcpy(info->driver, driver_name, sizeof info->driver);
  info->input_count = 1;
  info->output_count = 1;
  info->default_samples_per_sec = default_rate;
  info->caps = supported_caps;
  return PJ_SUCCESS;
}

pj_status_t factory_default_param(pjmedia_aud_dev_factory*, unsigned index, pjmedia_aud_param* param) {
  if (index != 0) return PJMEDIA_EAUD_INVDEV;
  pj_bzero(param, sizeof *param);
  param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
  param->rec_id = static_cast<int>(index);
  param->play_id = static_cast<int>(index);
  param->clock_rate = default_rate;
  param->channel_count = 1;
  // 20 ms frames: 16000 * 20 / 1000 = 320 samples.
  param->samples_per_frame = default_rate * 20 / 1000;
  param->bits_per_sample = 16;
  return PJ_SUCCESS;
}

pj_status_t open_ports(file_stream& s) {
  const tsy::deployment& d = tsy::current_deployment();
  if (d.sound == tsy::sound_choice::echo) {
    // Frame length in whole milliseconds, at least 1; e.g. 320 samples at 16000 Hz give 20 ms, so
    // 500 / 20 = 25 frames in the ring, also at least 1.
    const unsigned frame_ms = std::max(1u, s.param.samples_per_frame * 1000 / s.param.clock_rate);
    s.echo_frames = std::max(1u, echo_delay_ms / frame_ms);
    s.echo = static_cast<pj_int16_t*>(
        pj_pool_zalloc(s.pool, static_cast<size_t>(s.echo_frames) * s.param.samples_per_frame * sizeof(pj_int16_t)));
    if (!s.echo) return PJ_ENOMEM;
  }
  // The play file is opened only when no echo ring exists and the stream captures, so echo mode
  // ignores sound_play_file.
  if (!s.echo && !d.sound_play_file.empty() && (s.param.dir & PJMEDIA_DIR_CAPTURE)) {
    const unsigned ptime = s.param.samples_per_frame * 1000 / s.param.clock_rate;
    pjmedia_port* player = nullptr;
    pj_status_t status =
        pjmedia_wav_player_port_create(s.pool, d.sound_play_file.c_str(), ptime, PJMEDIA_FILE_NO_LOOP, 0, &player);
    if (status != PJ_SUCCESS) {
      tsy::log("sound: cannot play \"%s\" as the microphone (%d)", d.sound_play_file.c_str(), status);
      return status;
    }
    s.source = player;
    // The player is resampled only when the file's rate differs from the stream's; otherwise it
    // stays the source.
    if (PJMEDIA_PIA_SRATE(&player->info) != s.param.clock_rate) {
      pjmedia_port* resampled = nullptr;
      status = pjmedia_resample_port_create(s.pool, player, s.param.clock_rate, 0, &resampled);
      if (status != PJ_SUCCESS) return status;
      s.source = resampled;  // destroys the player with itself
    }
  }
  // Recording needs the playback direction; the writer uses the stream's rate and frame size, mono
  // at 16 bits.
  if (!d.sound_record_file.empty() && (s.param.dir & PJMEDIA_DIR_PLAYBACK)) {
    const pj_status_t status = pjmedia_wav_writer_port_create(s.pool, d.sound_record_file.c_str(), s.param.clock_rate,
                                                              1, s.param.samples_per_frame, 16, 0, 0, &s.recorder);
    if (status != PJ_SUCCESS) {
      tsy::log("sound: cannot record the speaker to \"%s\" (%d)", d.sound_record_file.c_str(), status);
      return status;
    }
  }
  return PJ_SUCCESS;
}

pj_status_t factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param, pjmedia_aud_rec_cb rec_cb,
                                  pjmedia_aud_play_cb play_cb, void* user_data, pjmedia_aud_stream** result) {
  // Only mono 16-bit audio with a nonzero frame size and rate is accepted, which is what on_tick
  // and scale assume.
  if (param->channel_count != 1 || param->bits_per_sample != 16 || param->samples_per_frame == 0 ||
      param->clock_rate == 0)
    return PJMEDIA_EAUD_BADFORMAT;
  auto* factory = reinterpret_cast<file_factory*>(f);
  pj_pool_t* pool = pj_pool_create(factory->pool_factory, "file-sound", 1024, 1024, nullptr);
  if (!pool) return PJ_ENOMEM;
  // No constructor runs on this memory, so default member initializers do not apply; zalloc zeroes
  // it, so the pointers that stream_destroy checks start null, and the needed fields are set
  // below.
  auto* s = static_cast<file_stream*>(pj_pool_zalloc(pool, sizeof(file_stream)));
  s->pool = pool;
  s->param = *param;
  s->rec_cb = rec_cb;
  s->play_cb = play_cb;
  s->user_data = user_data;
  // The volumes in param apply only when their capability flag is set; otherwise they are 100.
  s->input_volume = (param->flags & PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING) ? param->input_vol : unity_volume;
  s->output_volume = (param->flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) ? param->output_vol : unity_volume;
  s->base.op = &stream_operations;
  const pj_size_t bytes = param->samples_per_frame * sizeof(pj_int16_t);
  s->capture = static_cast<pj_int16_t*>(pj_pool_zalloc(pool, bytes));
  s->playback = static_cast<pj_int16_t*>(pj_pool_zalloc(pool, bytes));
  pj_status_t status = open_ports(*s);
  if (status == PJ_SUCCESS)
    status = pjmedia_clock_create(pool, param->clock_rate, 1, param->samples_per_frame, 0, &on_tick, s, &s->clock);
  if (status != PJ_SUCCESS) {
    // stream_destroy closes whatever open_ports managed to open and releases the pool, s included.
    stream_destroy(&s->base);
    return status;
  }
  *result = &s->base;
  return PJ_SUCCESS;
}

pjmedia_aud_dev_factory_op factory_operations = {&factory_init,   &factory_destroy,       &factory_count,
                                                 &factory_info,   &factory_default_param, &factory_create_stream,
                                                 &factory_refresh};

pjmedia_aud_dev_factory* create_file_factory(pj_pool_factory* pool_factory) {
  // One static factory for all registrations; each call overwrites the pool factory it uses for
  // new streams.
  static file_factory factory;
  factory.base.op = &factory_operations;
  factory.pool_factory = pool_factory;
  return &factory.base;
}

}  // namespace

// The null device: the conference's clock without hardware.
pj_status_t use_null_device() {
  pjsua_snd_dev_param param;
  pjsua_snd_dev_param_default(&param);
  param.capture_dev = PJSUA_SND_NULL_DEV;
  param.playback_dev = PJSUA_SND_NULL_DEV;
  // pjsua is asked not to open the device immediately when it is set.
  param.mode = PJSUA_SND_DEV_NO_IMMEDIATE_OPEN;
  return pjsua_set_snd_dev2(&param);
}

pj_status_t file_sound_device(pjmedia_aud_dev_index* index) {
  // Looking up first means the factory is registered only while the driver is unknown to the audio
  // subsystem.
  pj_status_t status = pjmedia_aud_dev_lookup(driver_name, device_name, index);
  if (status == PJ_SUCCESS) return status;
  status = pjmedia_aud_register_factory(&create_file_factory);
  if (status != PJ_SUCCESS) return status;
  return pjmedia_aud_dev_lookup(driver_name, device_name, index);
}

pj_status_t select_sound_device() {
  switch (tsy::current_deployment().sound) {
    case tsy::sound_choice::null_device: return use_null_device();
    case tsy::sound_choice::file:
    case tsy::sound_choice::echo: {
      pjmedia_aud_dev_index index = 0;
      const pj_status_t status = file_sound_device(&index);
      if (status != PJ_SUCCESS) return status;
      pjsua_snd_dev_param param;
      pjsua_snd_dev_param_default(&param);
      param.capture_dev = index;
      param.playback_dev = index;
      param.mode = PJSUA_SND_DEV_NO_IMMEDIATE_OPEN;
      return pjsua_set_snd_dev2(&param);
    }
    case tsy::sound_choice::system_default: break;
  }
  // The default device when the system has one that opens; the null device otherwise.
  if (pjmedia_aud_dev_count() > 0 &&
      pjsua_set_snd_dev(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV) == PJ_SUCCESS)
    return PJ_SUCCESS;
  return use_null_device();
}

void release_sound_device() { pjsua_set_no_snd_dev(); }

}  // namespace tsycore
