// The sound device choices in a real pjsua: the file device plays a WAV as the microphone
// and records the speaker, so a conference loop from microphone to speaker records the
// tone that was played; the null choice opens no hardware; the deployment file names them.
#include "opus_test_support.h"
#include "platform/deployment.h"
#include "useragent/sound_device.h"

#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes the low `bytes` bytes of v, least significant first. For example, 16000 (0x3E80) as four
// bytes is 0x80 0x3E 0x00 0x00.
void put_le(std::ofstream& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds a 44-byte header with a 16-byte fmt chunk (format 1, one channel, byte rate rate × 2,
// block align 2, 16 bits), then writes the samples as they lie in memory. One second at 16 kHz
// gives a data size of 32000, a RIFF size of 32036 and a file of 32044 bytes.
void write_wav(const fs::path& path, const std::vector<int16_t>& samples, unsigned rate) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put_le(out, 36 + data, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, data, 4);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

// Skips the 12-byte RIFF/WAVE preamble, then walks the chunks, each an id and a 4-byte size, until
// it reaches "data". If no data chunk is found the result is empty, and an odd trailing byte is
// dropped.
std::vector<int16_t> read_wav_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  size_t at = 12;
  while (at + 8 <= all.size()) {
    uint32_t size = 0;
    std::memcpy(&size, all.data() + at + 4, 4);
    if (all.compare(at, 4, "data") == 0) {
      // A recording still open reports no size yet: take what is there.
      const size_t bytes = all.size() - at - 8;
      std::vector<int16_t> samples(bytes / 2);
      std::memcpy(samples.data(), all.data() + at + 8, samples.size() * 2);
      return samples;
    }
    // The next chunk begins right after this chunk's 8-byte header and its body.
    at += 8 + size;
  }
  return {};
}

// Each test gets a folder named by process id and a started pjsua with no transport. TearDown
// destroys pjsua before it removes the folder.
class Sound : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("tessary-sound-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    pj_log_set_level(0);
    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    pjsua_config config;
    pjsua_config_default(&config);
    pjsua_logging_config logging;
    pjsua_logging_config_default(&logging);
    logging.console_level = 0;
    ASSERT_EQ(pjsua_init(&config, &logging, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
  }
  void TearDown() override {
    pjsua_destroy();
    fs::remove_all(folder);
  }
  // Tests call this before tsycore::select_sound_device(). The file device's microphone and
  // speaker names always point into this test's folder.
  void choose(tsy::sound_choice choice) {
    auto d = tsy::default_deployment();
    d.sound = choice;
    d.sound_play_file = (folder / "mic.wav").string();
    d.sound_record_file = (folder / "speaker.wav").string();
    tsy::set_deployment(d);
  }
  fs::path folder;
};

TEST_F(Sound, TheFileDeviceRecordsWhatItsMicrophonePlaysThroughTheConference) {
  const unsigned rate = 16000;
  const auto played = opus_test::tone(rate, 600, 1.0);
  write_wav(folder / "mic.wav", played, rate);
  choose(tsy::sound_choice::file);
  ASSERT_EQ(tsycore::select_sound_device(), PJ_SUCCESS);
  int capture = -1, playback = -1;
  ASSERT_EQ(pjsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);
  pjmedia_aud_dev_index file_device = -1;
  ASSERT_EQ(tsycore::file_sound_device(&file_device), PJ_SUCCESS);
  EXPECT_EQ(capture, file_device);
  EXPECT_EQ(playback, file_device);

  // Microphone to speaker inside the conference, as a call connects its port both ways.
  ASSERT_EQ(pjsua_conf_connect(0, 0), PJ_SUCCESS);
  // The loop waits for 44 + 2 × 2 × 16000 = 64044 bytes, which is a header plus two seconds of
  // 16-bit mono, or gives up after 20 s.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Until the device creates the recording, the size counts as 0.
  const auto recorded_bytes = [&] { return fs::exists(folder / "speaker.wav") ? fs::file_size(folder / "speaker.wav") : 0; };
  while (recorded_bytes() < 44 + 2 * 2 * rate && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  pjsua_conf_disconnect(0, 0);
  pjsua_set_null_snd_dev();  // closes the file device, which finishes the recording
  const auto recorded = read_wav_samples(folder / "speaker.wav");
  // At least two seconds of samples are needed (32000 at 16 kHz).
  ASSERT_GE(recorded.size(), 2 * rate);
  // Lags up to rate / 2 = 8000 samples, half a second, allow for the time the conference takes
  // between playing and recording.
  EXPECT_GT(opus_test::best_correlation(played, recorded, rate / 2), 0.9);
}

// Index of the first sample louder than a tenth of full scale; the size when none is.
size_t onset(const std::vector<int16_t>& samples) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 3276) return i;
  return samples.size();
}

TEST_F(Sound, TheEchoDeviceMicrophonePlaysTheSpeakerHalfASecondLater) {
  const unsigned rate = 16000;
  // 3200 samples of silence followed by 4800 of tone gives 8000 samples, 0.5 s, so the onset falls
  // at sample 3200 of the burst.
  std::vector<int16_t> burst(rate / 5, 0);  // 0.2 s of silence, then 0.3 s of tone
  const auto tone = opus_test::tone(rate, 500, 0.3);
  burst.insert(burst.end(), tone.begin(), tone.end());
  write_wav(folder / "burst.wav", burst, rate);
  choose(tsy::sound_choice::echo);
  ASSERT_EQ(tsycore::select_sound_device(), PJ_SUCCESS);

  pjsua_player_id player = PJSUA_INVALID_ID;
  const std::string burst_path = (folder / "burst.wav").string(), mic_path = (folder / "mic-heard.wav").string();
  pj_str_t burst_name = pj_str(const_cast<char*>(burst_path.c_str()));
  pj_str_t mic_name = pj_str(const_cast<char*>(mic_path.c_str()));
  // The burst plays once into port 0, the sound device's speaker side. A recorder on port 0's
  // output keeps what the echo microphone returns.
  ASSERT_EQ(pjsua_player_create(&burst_name, PJMEDIA_FILE_NO_LOOP, &player), PJ_SUCCESS);
  pjsua_recorder_id recorder = PJSUA_INVALID_ID;
  ASSERT_EQ(pjsua_recorder_create(&mic_name, 0, nullptr, 0, 0, &recorder), PJ_SUCCESS);
  ASSERT_EQ(pjsua_conf_connect(pjsua_player_get_conf_port(player), 0), PJ_SUCCESS);
  ASSERT_EQ(pjsua_conf_connect(0, pjsua_recorder_get_conf_port(recorder)), PJ_SUCCESS);
  // 1.5 s covers the 0.5 s burst, the 0.5 s delay and some margin.
  std::this_thread::sleep_for(1500ms);
  // The recorder and player are destroyed before the device is switched off, so both files are
  // finished before they are read.
  pjsua_recorder_destroy(recorder);
  pjsua_player_destroy(player);
  pjsua_set_null_snd_dev();

  const auto spoken = read_wav_samples(folder / "speaker.wav");
  const auto heard = read_wav_samples(folder / "mic-heard.wav");
  const size_t said = onset(spoken), echoed = onset(heard);
  ASSERT_LT(said, spoken.size()) << "the speaker played nothing";
  ASSERT_LT(echoed, heard.size()) << "the microphone played nothing back";
  // Half a second of delay line, plus the conference's own frame or few on the way back.
  const double delay = (static_cast<double>(echoed) - static_cast<double>(said)) / rate;
  EXPECT_GE(delay, 0.5);
  EXPECT_LE(delay, 0.65);
}

TEST_F(Sound, TheNullChoiceIsTheNullDeviceAndTheDefaultFallsBackToIt) {
  choose(tsy::sound_choice::null_device);
  ASSERT_EQ(tsycore::select_sound_device(), PJ_SUCCESS);
  int capture = 0, playback = 0;
  ASSERT_EQ(pjsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);
  EXPECT_EQ(capture, PJSUA_SND_NULL_DEV);
  EXPECT_EQ(playback, PJSUA_SND_NULL_DEV);

  // Whatever this machine has, the default choice ends with a device that works.
  choose(tsy::sound_choice::system_default);
  // Only success is checked here; which device was picked depends on the machine.
  EXPECT_EQ(tsycore::select_sound_device(), PJ_SUCCESS);
}

// One file is rewritten for each case, and every case must read back both file names unchanged. An
// unknown device name throws, and the default deployment still chooses system_default.
TEST(SoundDeployment, TheDeploymentFileNamesTheSoundDevice) {
  const fs::path file = fs::temp_directory_path() / ("tessary-sound-deployment-" + std::to_string(::getpid()));
  const std::pair<std::string, tsy::sound_choice> cases[] = {{"default", tsy::sound_choice::system_default},
                                                             {"null", tsy::sound_choice::null_device},
                                                             {"file", tsy::sound_choice::file},
                                                             {"echo", tsy::sound_choice::echo}};
  for (const auto& [text, choice] : cases) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // load_deployment reads it.
    std::ofstream(file) << "sound_device = " << text << "\nsound_play_file = /tmp/in.wav\nsound_record_file = out.wav\n";
    tsy::load_deployment(file.string());
    EXPECT_EQ(tsy::current_deployment().sound, choice) << text;
    EXPECT_EQ(tsy::current_deployment().sound_play_file, "/tmp/in.wav");
    EXPECT_EQ(tsy::current_deployment().sound_record_file, "out.wav");
  }
  std::ofstream(file) << "sound_device = loud\n";
  EXPECT_THROW(tsy::load_deployment(file.string()), std::runtime_error);
  EXPECT_EQ(tsy::default_deployment().sound, tsy::sound_choice::system_default);
  fs::remove(file);
}

}  // namespace
