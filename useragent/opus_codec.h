// The Opus codec for pjmedia: one process-wide codec factory over libopus, registered with
// a media endpoint's codec manager so that calls negotiate "opus" (payload type 19 until
// the SDP assigns a dynamic one, one channel, 20 ms frames, 16-bit PCM).
//
// One RTP payload may carry several Opus frames. parse() emits one frame per Opus frame,
// each holding the whole packet and a bit-info word
//
//   bits  0..7   frame index in the packet
//   bits  8..15  packet tag: the RTP timestamp (48 kHz units) in 2.5 ms steps, low 8 bits
//   bits 16..31  0 (the media stream reads them as a change of the decoding ptime)
//
// decode() decodes a packet once, on its first frame, and copies the following frames'
// slices from that decoding. A frame whose slice lies outside the decoded samples fails
// with PJMEDIA_CODEC_EFAILED.
#pragma once

#include <pjmedia.h>

namespace tsycore {

// The codec clock rate in Hz for the next opus_codec_init; 0 (the default) is 16000.
void opus_codec_set_clock_rate(unsigned hz);

// Registers the factory with the endpoint's codec manager; does nothing when the factory
// is registered already.
pj_status_t opus_codec_init(pjmedia_endpt* endpoint);
// Unregisters it; PJ_EINVALIDOP when the codec manager is gone.
pj_status_t opus_codec_deinit();

// A libopus error code as a pjmedia status.
pj_status_t opus_status(int opus_error);

}  // namespace tsycore
