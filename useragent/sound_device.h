// The sound device of the user agent's calls, chosen by the deployment (sound_device):
//
//   default  the system's default capture and playback device; the null device when the
//            system has none or the default cannot be opened (headless machines)
//   null     the null device: the conference runs on its own clock, no hardware is opened
//   file     the "tessary"/"file" device below
//   echo     the same device with a microphone that plays back what its speaker played
//            half a second earlier (the demo's echo contact)
//
// The file device is a pjmedia audio device whose microphone plays sound_play_file (a
// 16-bit WAV, mono; resampled to the call rate when it differs; silence after its end) and
// whose speaker records into sound_record_file (16-bit mono WAV at the call rate; silence
// is recorded while nothing plays, so the recording keeps real time). It supports the
// input and output volume settings, which scale the samples (100 leaves them unchanged).
#pragma once

#include <pjsua-lib/pjsua.h>

namespace tsycore {

// After pjsua_start: applies the deployment's choice. Only the null device and the system's
// default device are opened here; the file devices open when the conference first uses them.
pj_status_t select_sound_device();

// No sound device at all: the conference has no clock and no hardware is held. The user
// agent's state while no call exists; select_sound_device ends it.
void release_sound_device();

// Registers the file device with the audio subsystem (once per library instance) and
// gives its index.
pj_status_t file_sound_device(pjmedia_aud_dev_index* index);

}  // namespace tsycore
