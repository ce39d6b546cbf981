// Sound files for call tests and the check that what one side heard is what the other
// played: tone-sweep bursts written as 16-bit mono WAV, and the loudness envelope (RMS
// over 20 ms windows) of the played file correlated against the recording at its best
// shift. The two files may differ in sample rate: the windows are 20 ms at each file's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace audio_envelope {

namespace fs = std::filesystem;

struct sound {
  std::vector<int16_t> samples;
  int rate = 16000;
};

constexpr int windows_per_second = 50;  // 20 ms envelope windows

// Tone sweeps of the given (start, length) seconds with silence between them.
inline sound bursts(double total, const std::vector<std::pair<double, double>>& spans, int rate = 16000) {
  sound out{std::vector<int16_t>(static_cast<size_t>(total * rate), 0), rate};
  for (size_t b = 0; b < spans.size(); ++b) {
    const double start = spans[b].first, length = spans[b].second;
    const double amplitude = 6000 + 3000.0 * static_cast<double>(b % 3);
    double phase = 0;
    for (int i = 0; i < static_cast<int>(length * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double frequency = 300 + 1500 * t / length;
      phase += 2 * M_PI * frequency / rate;
      out.samples[static_cast<size_t>(start * rate) + static_cast<size_t>(i)] =
          static_cast<int16_t>(amplitude * std::sin(phase));
    }
  }
  return out;
}

// The part of a sound from its first to its last sample louder than `floor`.
inline sound trimmed(const sound& s, int floor = 100) {
  const auto loud = [floor](int16_t v) { return v > floor || v < -floor; };
  const auto first = std::find_if(s.samples.begin(), s.samples.end(), loud);
  const auto last = std::find_if(s.samples.rbegin(), s.samples.rend(), loud).base();
  return first < last ? sound{std::vector<int16_t>(first, last), s.rate} : sound{{}, s.rate};
}

inline void write_wav(const fs::path& path, const sound& s) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(s.samples.size() * 2);
  const uint32_t rate = static_cast<uint32_t>(s.rate);
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out << "data";
  u32(bytes);
  out.write(reinterpret_cast<const char*>(s.samples.data()), bytes);
}

// The samples of a 16-bit mono WAV and its rate, read to the end of the file whatever its
// header says (a recorder that was not closed leaves its lengths unwritten).
inline sound read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  sound out;
  const size_t format = bytes.find("fmt ");
  if (format != std::string::npos && format + 16 <= bytes.size()) {
    uint32_t rate = 0;
    std::memcpy(&rate, bytes.data() + format + 12, 4);
    out.rate = static_cast<int>(rate);
  }
  const size_t data = bytes.find("data");
  if (data == std::string::npos || data + 8 > bytes.size()) return out;
  out.samples.resize((bytes.size() - data - 8) / 2);
  std::memcpy(out.samples.data(), bytes.data() + data + 8, out.samples.size() * 2);
  return out;
}

inline std::vector<double> envelope(const sound& s) {
  const size_t window = static_cast<size_t>(std::max(1, s.rate / windows_per_second));
  std::vector<double> out;
  for (size_t start = 0; start + window <= s.samples.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += double(s.samples[i]) * s.samples[i];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

// The best Pearson correlation of `heard` against `played` over every shift of `heard`.
inline double best_correlation(const std::vector<double>& played, const std::vector<double>& heard, int& best_shift) {
  double best = -1;
  const int n = static_cast<int>(played.size());
  for (int shift = 0; shift + n <= static_cast<int>(heard.size()); ++shift) {
    double sp = 0, sh = 0, spp = 0, shh = 0, sph = 0;
    for (int i = 0; i < n; ++i) {
      const double p = played[static_cast<size_t>(i)], h = heard[static_cast<size_t>(i + shift)];
      sp += p, sh += h, spp += p * p, shh += h * h, sph += p * h;
    }
    const double cov = sph - sp * sh / n, vp = spp - sp * sp / n, vh = shh - sh * sh / n;
    if (vp <= 0 || vh <= 0) continue;
    const double r = cov / std::sqrt(vp * vh);
    if (r > best) best = r, best_shift = shift;
  }
  return best;
}

// Seconds from the first to the last window louder than a tenth of the loudest.
inline double active_seconds(const std::vector<double>& e) {
  const double loudest = e.empty() ? 0 : *std::max_element(e.begin(), e.end());
  size_t first = e.size(), last = 0;
  for (size_t i = 0; i < e.size(); ++i)
    if (e[i] > loudest / 10) first = std::min(first, i), last = i;
  return first > last ? 0 : double(last - first + 1) / windows_per_second;
}

// What `who` recorded holds what the other side played: envelope correlation of at least
// 0.9 and the same spoken duration within 5%. Gives the correlation (-1 when the
// recording is too short).
inline double expect_heard(const sound& played_file, const sound& heard_file, const char* who) {
  const auto played = envelope(played_file), heard = envelope(heard_file);
  EXPECT_GE(heard.size(), played.size()) << who << " recorded too little";
  if (heard.size() < played.size()) return -1;
  // Only the part of the sound file that has content is compared.
  const auto loud = [](double v) { return v > 100; };
  const auto first = std::find_if(played.begin(), played.end(), loud);
  const auto last = std::find_if(played.rbegin(), played.rend(), loud).base();
  const std::vector<double> spoken(first, last);
  int shift = 0;
  const double r = best_correlation(spoken, heard, shift);
  EXPECT_GE(r, 0.9) << who << ": envelope correlation";
  const std::vector<double> aligned(heard.begin() + shift, heard.begin() + shift + static_cast<long>(spoken.size()));
  const double said = active_seconds(spoken), got = active_seconds(aligned);
  EXPECT_NEAR(got, said, said * 0.05) << who << ": duration of what was heard";
  std::printf("%s: correlation %.3f, %.2f s heard of %.2f s\n", who, r, got, said);
  return r;
}

}  // namespace audio_envelope
