// Packets our encoder produces are standard Opus: wrapped in an Ogg Opus file they decode
// with Debian's opusdec (opus-tools), and the decoded audio is the tone we encoded.
#include "opus_test_support.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <sys/wait.h>

namespace {

using namespace opus_test;
namespace fs = std::filesystem;

constexpr unsigned rate = 16000;
constexpr unsigned frame_samples = rate / 50;
// One 20 ms frame advances the granule position by 960 whatever the input rate.
constexpr unsigned granule_per_frame = 960;  // Ogg Opus granule positions count at 48 kHz

// The Ogg Opus headers store their numbers little-endian, low byte first.
void put_le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An Ogg Opus file (identification header, comment header, one packet a page).
class ogg_opus_writer {
 public:
  ogg_opus_writer(const fs::path& path, uint16_t pre_skip) : out_(path, std::ios::binary) {
    ogg_stream_init(&stream_, 0x7e55a27);
    std::string head = "OpusHead";
    head += static_cast<char>(1);  // version
    head += static_cast<char>(1);  // channels
    put_le16(head, pre_skip);
    put_le32(head, rate);          // the input's rate, informational
    put_le16(head, 0);             // output gain
    head += static_cast<char>(0);  // channel mapping family
    packet(head, true, false, 0);
    std::string tags = "OpusTags";
    // The vendor string's length, 7, must equal the length of "tessary", and the zero that follows
    // is the user comment count.
    put_le32(tags, 7);
    tags += "tessary";
    put_le32(tags, 0);
    packet(tags, false, false, 0);
    flush();
  }
  void audio(const std::vector<uint8_t>& data, bool last) {
    granule_ += granule_per_frame;
    // last marks end of stream on the final packet's page.
    packet(std::string(data.begin(), data.end()), false, last, granule_);
    flush();
  }
  ~ogg_opus_writer() { ogg_stream_clear(&stream_); }

 private:
  void packet(const std::string& data, bool first, bool last, ogg_int64_t granule) {
    ogg_packet p{};
    p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = first;
    p.e_o_s = last;
    p.granulepos = granule;
    // Packet numbers run on from the two headers, so the first audio packet is number 2.
    p.packetno = packet_number_++;
    ogg_stream_packetin(&stream_, &p);
  }
  void flush() {
    ogg_page page;
    // ogg_stream_flush forces out a page even when it is not full, so every packet ends its own
    // page.
    while (ogg_stream_flush(&stream_, &page) != 0) {
      out_.write(reinterpret_cast<const char*>(page.header), page.header_len);
      out_.write(reinterpret_cast<const char*>(page.body), page.body_len);
    }
  }
  std::ofstream out_;
  ogg_stream_state stream_;
  ogg_int64_t granule_ = 0;
  ogg_int64_t packet_number_ = 0;
};

// The samples of a 16-bit mono PCM WAV file.
std::vector<int16_t> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Skips the 12-byte RIFF header and walks the chunks until it finds "data".
  size_t at = 12;
  while (at + 8 <= all.size()) {
    const std::string id = all.substr(at, 4);
    uint32_t size = 0;
    std::memcpy(&size, all.data() + at + 4, 4);
    if (id == "data") {
      // The data size is clamped to the bytes actually present, so a short file yields fewer
      // samples instead of an overread. The memcpy reads sizes and samples in host byte order.
      const size_t bytes = std::min<size_t>(size, all.size() - at - 8);
      std::vector<int16_t> samples(bytes / 2);
      std::memcpy(samples.data(), all.data() + at + 8, samples.size() * 2);
      return samples;
    }
    // Chunks are padded to an even length, so an odd size skips one extra byte.
    at += 8 + size + (size & 1);
  }
  return {};
}

int run(const std::vector<std::string>& args) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // 127 signals that exec failed; the parent returns -1 when the child did not exit normally.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpusInterop, OpusdecDecodesOurPacketsToTheToneWeEncoded) {
  const fs::path folder = fs::temp_directory_path() / ("tessary-opus-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  media m;
  pjmedia_codec* codec = m.open(m.default_param());
  const auto input = tone(rate, 440, 1.0);
  {
    // The pre-skip is the encoder's look-ahead, in 48 kHz samples.
    int error = 0;
    OpusEncoder* probe = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_int32 lookahead = 0;
    opus_encoder_ctl(probe, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_destroy(probe);
    // Pre-skip counts 48 kHz samples, so a 16 kHz look-ahead is tripled: 100 samples would become
    // 300.
    ogg_opus_writer file(folder / "tone.opus", static_cast<uint16_t>(lookahead * 48000 / rate));
    for (size_t at = 0; at + frame_samples <= input.size(); at += frame_samples) {
      const auto packet = encode(codec, input.data() + at, frame_samples);
      ASSERT_FALSE(packet.empty());
      // at + 640 > 16000 holds only for at = 15680, the last full frame, so only its page ends the
      // stream.
      file.audio(packet, at + 2 * frame_samples > input.size());
    }
  }
  m.close(codec);

  ASSERT_EQ(run({"opusdec", "--quiet", "--rate", std::to_string(rate), (folder / "tone.opus").string(),
                 (folder / "tone.wav").string()}),
            0)
      << "opusdec (Debian package opus-tools) must be installed: scripts/setup.sh";
  const auto decoded = read_wav(folder / "tone.wav");
  // The decoded length may differ from the input by at most 800 samples (50 ms).
  EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(input.size()), rate * 0.05);
  EXPECT_GT(best_correlation(input, decoded, 400), 0.9);
  fs::remove_all(folder);
}

}  // namespace
