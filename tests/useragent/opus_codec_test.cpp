// The Opus codec factory and codec through pjmedia's codec manager: what the factory
// accepts and offers, a tone through encoder and decoder, the remote side's fmtp wishes,
// multi-frame packets decoded once, slices past the decoded samples, loss recovery,
// malformed packets and the error mapping.
#include "opus_test_support.h"

#include <opus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace opus_test;

constexpr unsigned rate = 16000;
// 320 samples at 16 kHz. Tests pass RTP timestamps in 48 kHz units, so a sample offset is
// multiplied by 3 (at 320 the timestamp is 960).
constexpr unsigned frame_samples = rate / 50;  // 20 ms

// Each test gets a media instance and a codec opened with its default parameters, closed again in
// TearDown. m is declared before codec, so it already exists when codec's initializer calls
// m.open.
class OpusCodec : public ::testing::Test {
 protected:
  media m;
  pjmedia_codec* codec = m.open(m.default_param());
  void TearDown() override { m.close(codec); }

  // The frames parse() makes of one packet at RTP timestamp `ts` (48 kHz units).
  std::vector<pjmedia_frame> parse(std::vector<uint8_t>& packet, uint64_t ts) {
    // count goes in as the room in frames and comes back as the number parse filled. The status is
    // only EXPECTed, so a failing parse still returns whatever count it left.
    pjmedia_frame frames[64];
    unsigned count = 64;
    pj_timestamp timestamp;
    timestamp.u64 = ts;
    EXPECT_EQ(pjmedia_codec_parse(codec, packet.data(), packet.size(), &timestamp, &count, frames), PJ_SUCCESS);
    return {frames, frames + count};
  }
  // Capacity is given in samples but passed on in bytes (capacity × 2). On success out is cut to
  // the decoded length; on failure it is emptied. last_type lets tests check the frame type decode
  // left, such as NONE after a failure.
  pj_status_t decode(const pjmedia_frame& in, std::vector<int16_t>& out, unsigned capacity_samples = 5760) {
    out.assign(capacity_samples, 0);
    pjmedia_frame frame{};
    frame.buf = out.data();
    const pj_status_t status =
        pjmedia_codec_decode(codec, &in, capacity_samples * static_cast<unsigned>(sizeof(int16_t)), &frame);
    out.resize(status == PJ_SUCCESS ? frame.size / sizeof(int16_t) : 0);
    last_type = frame.type;
    return status;
  }
  pjmedia_frame_type last_type = PJMEDIA_FRAME_TYPE_NONE;
};

TEST_F(OpusCodec, FactoryAcceptsOpusRatesOnlyAndOffersOneMonoEntry) {
  pjmedia_codec_factory* factory = codec->factory;
  struct alloc_case {
    pjmedia_type type;
    const char* name;
    unsigned clock_rate;
    pj_status_t expected;
  };
  // The name matches whatever its case, and of the rates shown only 8000, 12000, 16000, 24000 and
  // 48000 are accepted. 44100, 32000, another codec name and a video type are all refused as
  // unsupported.
  const alloc_case cases[] = {
      {PJMEDIA_TYPE_AUDIO, "opus", 8000, PJ_SUCCESS},   {PJMEDIA_TYPE_AUDIO, "opus", 12000, PJ_SUCCESS},
      {PJMEDIA_TYPE_AUDIO, "OPUS", 16000, PJ_SUCCESS},  {PJMEDIA_TYPE_AUDIO, "opus", 24000, PJ_SUCCESS},
      {PJMEDIA_TYPE_AUDIO, "Opus", 48000, PJ_SUCCESS},  {PJMEDIA_TYPE_AUDIO, "opus", 44100, PJMEDIA_CODEC_EUNSUP},
      {PJMEDIA_TYPE_AUDIO, "opus", 32000, PJMEDIA_CODEC_EUNSUP}, {PJMEDIA_TYPE_AUDIO, "speex", 16000, PJMEDIA_CODEC_EUNSUP},
      {PJMEDIA_TYPE_VIDEO, "opus", 16000, PJMEDIA_CODEC_EUNSUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.clock_rate));
    pjmedia_codec_info info{};
    info.type = c.type;
    info.encoding_name = pj_str(const_cast<char*>(c.name));
    info.clock_rate = c.clock_rate;
    info.channel_cnt = 1;
    EXPECT_EQ(factory->op->test_alloc(factory, &info), c.expected);
  }
  // A null factory is refused with PJ_EINVAL rather than examined.
  EXPECT_EQ(factory->op->test_alloc(nullptr, m.info), PJ_EINVAL);

  pjmedia_codec_info entries[4];
  unsigned count = 4;
  // Asked with room for four entries, the factory offers exactly one: payload type 19, "opus", 16
  // kHz, mono.
  ASSERT_EQ(factory->op->enum_info(factory, &count, entries), PJ_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].pt, 19u);
  EXPECT_EQ(std::string(entries[0].encoding_name.ptr, entries[0].encoding_name.slen), "opus");
  EXPECT_EQ(entries[0].clock_rate, rate);
  EXPECT_EQ(entries[0].channel_cnt, 1u);
  count = 0;
  // Room for zero entries is an invalid argument, not an empty success.
  EXPECT_EQ(factory->op->enum_info(factory, &count, entries), PJ_EINVAL);

  const pjmedia_codec_param param = m.default_param();
  EXPECT_EQ(param.info.clock_rate, rate);
  // 80 bytes per 20 ms packet is 80 × 8 × 50 = 32000 bit/s, the max_bps checked here and the
  // packet-size bound in the tone test.
  EXPECT_EQ(param.info.avg_bps, 20000u);
  EXPECT_EQ(param.info.max_bps, 32000u);
  EXPECT_EQ(param.info.frm_ptime, 20u);
  EXPECT_EQ(param.info.pcm_bits_per_sample, 16u);
  EXPECT_EQ(param.setting.plc, 1u);
  EXPECT_EQ(param.setting.vad, 0u);
  ASSERT_EQ(param.setting.dec_fmtp.cnt, 1u);
  EXPECT_EQ(std::string(param.setting.dec_fmtp.param[0].name.ptr, param.setting.dec_fmtp.param[0].name.slen),
            "maxplaybackrate");
  // The decoder advertises maxplaybackrate equal to the 16 kHz clock rate; the 48 kHz test below
  // expects no fmtp at all.
  EXPECT_EQ(std::string(param.setting.dec_fmtp.param[0].val.ptr, param.setting.dec_fmtp.param[0].val.slen), "16000");
}

TEST(OpusCodecAt48k, DefaultAttributesHaveNoFmtp) {
  media m(48000);
  const pjmedia_codec_param param = m.default_param();
  EXPECT_EQ(param.info.clock_rate, 48000u);
  EXPECT_EQ(param.setting.dec_fmtp.cnt, 0u);
}

TEST_F(OpusCodec, AToneComesBackCorrelatedFrameByFrame) {
  // One second of a 440 Hz tone gives 50 frames of 320 samples.
  const auto input = tone(rate, 440, 1.0);
  std::vector<int16_t> output;
  for (size_t at = 0; at + frame_samples <= input.size(); at += frame_samples) {
    auto packet = encode(codec, input.data() + at, frame_samples);
    ASSERT_FALSE(packet.empty());
    ASSERT_LE(packet.size(), 80u);  // about 20 kbit/s
    const auto frames = parse(packet, at * 3);
    ASSERT_EQ(frames.size(), 1u);
    // parse converts the timestamp back to 16 kHz units: at 320 the 48 kHz timestamp 960 returns
    // as 320.
    EXPECT_EQ(frames[0].timestamp.u64, at);
    std::vector<int16_t> pcm;
    ASSERT_EQ(decode(frames[0], pcm), PJ_SUCCESS);
    ASSERT_EQ(pcm.size(), frame_samples);
    EXPECT_EQ(last_type, PJMEDIA_FRAME_TYPE_AUDIO);
    output.insert(output.end(), pcm.begin(), pcm.end());
  }
  // Over the whole second, the decoded signal must correlate above 0.9 with the input tone.
  EXPECT_GT(best_correlation(input, output, 800), 0.9);
}

// Average packet size of a tone encoded with the given encoder fmtp.
double mean_packet_size(media& m, const std::vector<std::pair<const char*, const char*>>& fmtp) {
  pjmedia_codec_param param = m.default_param();
  param.setting.enc_fmtp.cnt = static_cast<pj_uint8_t>(fmtp.size());
  for (size_t i = 0; i < fmtp.size(); ++i) {
    param.setting.enc_fmtp.param[i].name = pj_str(const_cast<char*>(fmtp[i].first));
    param.setting.enc_fmtp.param[i].val = pj_str(const_cast<char*>(fmtp[i].second));
  }
  pjmedia_codec* codec = m.open(param);
  const auto input = tone(rate, 300, 1.0);
  size_t total = 0, packets = 0;
  for (size_t at = 0; at + frame_samples <= input.size(); at += frame_samples, ++packets)
    total += encode(codec, input.data() + at, frame_samples).size();
  m.close(codec);
  return static_cast<double>(total) / static_cast<double>(packets);
}

TEST(OpusCodecFmtp, TheWalkAppliesBitratesInRangeAndStopsAtInbandFec) {
  media m;
  const double normal = mean_packet_size(m, {});
  struct fmtp_case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> fmtp;
    bool low_bitrate;
  };
  // Only 6000 lies in the accepted range; 5000 and 600000 are skipped. Names match whatever their
  // case, and unknown names are skipped. A maxaveragebitrate placed after useinbandfec is never
  // reached, while one before it still applies.
  const fmtp_case cases[] = {
      {"6000 applies", {{"maxaveragebitrate", "6000"}}, true},
      {"case-insensitive name", {{"MaxAverageBitrate", "6000"}}, true},
      {"5000 is ignored", {{"maxaveragebitrate", "5000"}}, false},
      {"600000 is ignored", {{"maxaveragebitrate", "600000"}}, false},
      {"walk stops at useinbandfec", {{"useinbandfec", "1"}, {"maxaveragebitrate", "6000"}}, false},
      {"both apply in the other order", {{"maxaveragebitrate", "6000"}, {"useinbandfec", "1"}}, true},
      {"unknown names are skipped", {{"ptime", "20"}, {"maxaveragebitrate", "6000"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double size = mean_packet_size(m, c.fmtp);
    // At the default 20000 bit/s a 20 ms packet averages about 50 bytes, and at 6000 about 15. A
    // cut must therefore come under 0.6 of normal, and an unchanged bitrate stay above 0.8.
    if (c.low_bitrate) {
      EXPECT_LT(size, normal * 0.6) << size << " vs " << normal;
    } else {
      EXPECT_GT(size, normal * 0.8) << size << " vs " << normal;
    }
  }
}

// Two 20 ms frames of a tone in one 40 ms packet, made with bare libopus.
std::vector<uint8_t> two_frame_packet() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
  const auto input = tone(rate, 500, 0.04);
  uint8_t first[400], second[400];
  const int n1 = opus_encode(encoder, input.data(), frame_samples, first, sizeof first);
  const int n2 = opus_encode(encoder, input.data() + frame_samples, frame_samples, second, sizeof second);
  opus_encoder_destroy(encoder);
  OpusRepacketizer* r = opus_repacketizer_create();
  opus_repacketizer_cat(r, first, n1);
  opus_repacketizer_cat(r, second, n2);
  std::vector<uint8_t> packet(800);
  const int n = opus_repacketizer_out(r, packet.data(), static_cast<opus_int32>(packet.size()));
  opus_repacketizer_destroy(r);
  packet.resize(static_cast<size_t>(std::max(n, 0)));
  return packet;
}

TEST_F(OpusCodec, AMultiFramePacketIsParsedIntoFramesAndDecodedOnce) {
  auto packet = two_frame_packet();
  ASSERT_FALSE(packet.empty());
  const uint64_t ts = 0x12345678;
  const auto frames = parse(packet, ts);
  ASSERT_EQ(frames.size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    // Both frames point at the whole packet; the frame index travels in bit_info.
    EXPECT_EQ(frames[i].buf, packet.data());
    EXPECT_EQ(frames[i].size, packet.size());
    EXPECT_EQ(frames[i].timestamp.u64, ts * rate / 48000 + i * frame_samples);
    // The low byte is the frame index, and the next byte is the 48 kHz timestamp divided by 120,
    // kept to 8 bits. With 0x12345678 = 305419896: /120 = 2545165, & 0xff = 13, giving 3328 and
    // 3329. The 16 kHz timestamp is 305419896 / 3 = 101806632, plus 320 for the second frame.
    EXPECT_EQ(frames[i].bit_info, i | (((ts / 120) & 0xff) << 8));
    EXPECT_LE(frames[i].bit_info, 0xffffu) << "above 16 bits the stream sees a ptime change";
  }

  // A reference decoder fed the packet once: the codec's two frames are its two halves,
  // so the second frame was copied, not decoded again.
  int error = 0;
  OpusDecoder* reference = opus_decoder_create(rate, 1, &error);
  std::vector<int16_t> expected(5760);
  const int samples = opus_decode(reference, packet.data(), static_cast<opus_int32>(packet.size()), expected.data(),
                                  5760, 0);
  opus_decoder_destroy(reference);
  ASSERT_EQ(samples, static_cast<int>(2 * frame_samples));
  std::vector<int16_t> pcm0, pcm1;
  ASSERT_EQ(decode(frames[0], pcm0), PJ_SUCCESS);
  ASSERT_EQ(decode(frames[1], pcm1), PJ_SUCCESS);
  EXPECT_TRUE(std::equal(pcm0.begin(), pcm0.end(), expected.begin()));
  ASSERT_EQ(pcm1.size(), frame_samples);
  EXPECT_TRUE(std::equal(pcm1.begin(), pcm1.end(), expected.begin() + frame_samples));

  // Too small an output buffer for a frame.
  std::vector<int16_t> small;
  // 319 samples of room for a 320-sample frame is refused as PCM too short.
  EXPECT_EQ(decode(frames[1], small, frame_samples - 1), PJMEDIA_CODEC_EPCMTOOSHORT);
}

TEST_F(OpusCodec, AFrameIndexPastTheDecodedSamplesFailsInsteadOfReadingPastThem) {
  auto packet = two_frame_packet();
  // Timestamp 960 gives the packet tag 960 / 120 = 8.
  auto frames = parse(packet, 960);
  ASSERT_EQ(frames.size(), 2u);
  std::vector<int16_t> pcm;
  ASSERT_EQ(decode(frames[0], pcm), PJ_SUCCESS);
  struct index_case {
    unsigned index;
    pj_status_t expected;
  };
  // The two-frame packet decoded to 640 samples, so index 1 is the second 320-sample slice.
  // Indexes 2, 15 and 255 would lie past the decoded samples and must fail.
  for (const index_case c : {index_case{1, PJ_SUCCESS}, {2, PJMEDIA_CODEC_EFAILED}, {15, PJMEDIA_CODEC_EFAILED},
                             {255, PJMEDIA_CODEC_EFAILED}}) {
    SCOPED_TRACE(c.index);
    pjmedia_frame frame = frames[0];
    frame.bit_info = (frame.bit_info & ~0xffu) | c.index;
    EXPECT_EQ(decode(frame, pcm), c.expected);
  }

  // A one-frame packet seen first with index 1: decoded, but has no second slice.
  const auto input = tone(rate, 440, 0.02);
  auto single = encode(codec, input.data(), frame_samples);
  // The timestamp 4800 gives the tag 40, not the earlier 8, so this packet is decoded fresh. Its
  // 320 samples then have no slice at index 1.
  auto one = parse(single, 5 * 960);
  ASSERT_EQ(one.size(), 1u);
  one[0].bit_info |= 1;
  EXPECT_EQ(decode(one[0], pcm), PJMEDIA_CODEC_EFAILED);
}

TEST_F(OpusCodec, LostFramesAreConcealedAndMalformedPacketsFail) {
  const auto input = tone(rate, 440, 0.2);
  // Ten frames (0.2 s) are decoded first so the decoder has a signal to continue.
  for (size_t at = 0; at + frame_samples <= input.size(); at += frame_samples) {
    auto packet = encode(codec, input.data() + at, frame_samples);
    std::vector<int16_t> pcm;
    ASSERT_EQ(decode(parse(packet, at * 3)[0], pcm), PJ_SUCCESS);
  }
  std::vector<int16_t> concealed(frame_samples, 0);
  pjmedia_frame frame{};
  frame.buf = concealed.data();
  // 640 bytes is one 320-sample frame; recovery must fill it and mark it as audio.
  ASSERT_EQ(pjmedia_codec_recover(codec, frame_samples * 2, &frame), PJ_SUCCESS);
  EXPECT_EQ(frame.type, PJMEDIA_FRAME_TYPE_AUDIO);
  EXPECT_EQ(frame.size, frame_samples * 2);
  // Concealment continues the tone rather than going silent.
  double energy = 0;
  for (int16_t s : concealed) energy += double(s) * s;
  // A mean square above 1e4 is an RMS above 100, well clear of silence.
  EXPECT_GT(energy / frame_samples, 1e4);

  // A frame size Opus cannot conceal is refused.
  frame = pjmedia_frame{};
  frame.buf = concealed.data();
  // 14 bytes is 7 samples, not a frame length Opus conceals.
  EXPECT_EQ(pjmedia_codec_recover(codec, 7 * 2, &frame), PJ_EINVAL);

  // A TOC claiming a code-3 packet with no frame count byte, and a wildly wrong frame.
  std::vector<uint8_t> empty;
  // parse must still return success here but produce no frames for an empty packet or a lone 0x03
  // byte.
  EXPECT_TRUE(parse(empty, 0).empty());
  std::vector<uint8_t> malformed = {0x03};
  EXPECT_TRUE(parse(malformed, 0).empty());
  pjmedia_frame bad{};
  bad.type = PJMEDIA_FRAME_TYPE_AUDIO;
  std::vector<uint8_t> garbage = {0x03, 0xff, 0xff, 0xff};
  bad.buf = garbage.data();
  bad.size = garbage.size();
  bad.bit_info = 0;
  std::vector<int16_t> pcm;
  EXPECT_EQ(decode(bad, pcm), PJMEDIA_CODEC_EFAILED);
  // A failed decode leaves the frame type NONE, not AUDIO.
  EXPECT_EQ(last_type, PJMEDIA_FRAME_TYPE_NONE);
}

TEST(OpusStatus, LibopusErrorsMapToMediaStatuses) {
  const std::pair<int, pj_status_t> cases[] = {
      {OPUS_BAD_ARG, PJ_EINVAL},
      {OPUS_BUFFER_TOO_SMALL, PJMEDIA_CODEC_EPCMTOOSHORT},
      {OPUS_INTERNAL_ERROR, PJMEDIA_CODEC_EFAILED},
      {OPUS_ALLOC_FAIL, PJMEDIA_CODEC_EFAILED},
      {OPUS_INVALID_PACKET, PJMEDIA_CODEC_EBADBITSTREAM},
      {OPUS_UNIMPLEMENTED, PJ_ENOTSUP},
      {OPUS_INVALID_STATE, PJ_EINVALIDOP},
      {-99, PJMEDIA_ERROR},
  };
  for (const auto& [error, status] : cases) EXPECT_EQ(tsycore::opus_status(error), status) << error;
}

TEST_F(OpusCodec, EncodingAFrameOfNoOpusSizeIsRefused) {
  const auto input = tone(rate, 440, 0.02);
  pjmedia_frame in{};
  in.type = PJMEDIA_FRAME_TYPE_AUDIO;
  in.buf = const_cast<int16_t*>(input.data());
  // Seven samples (14 bytes) is not a length Opus can encode, so encoding is refused with
  // PJ_EINVAL.
  in.size = 7 * 2;
  uint8_t room[400];
  pjmedia_frame frame{};
  frame.buf = room;
  EXPECT_EQ(pjmedia_codec_encode(codec, &in, sizeof room, &frame), PJ_EINVAL);
}

}  // namespace
