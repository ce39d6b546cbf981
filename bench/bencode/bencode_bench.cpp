// Bencode decode/encode throughput and settings-file round trips.
//
// Every measured case runs next to a reference over the same bytes (a plain copy of
// the input for the codec, a plain open/read/close of the same file for the settings
// round trip), so the figures compare as ratios across machines:
//   decode ratio = Reference_Copy time / Decode time, and so on.
// The flat decoder (DecodeFlat, DecodeFlatSpan) runs next to the entity decoder (Decode,
// DecodeSpan) on the same inputs: Decode time / DecodeFlat time is its speed-up.
// Inputs are read at run time from TSY_BENCH_INPUTS/bencode; without them the
// codec cases are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bencode/benc_tokens.h"
#include "bencode/bencode.h"
#include "platform/log.h"
#include "storage/settings_file.h"

namespace {

using namespace libcommunicator;
namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void ReferenceCopy(benchmark::State& state, std::vector<uint8_t> input) {
  std::vector<uint8_t> copy(input.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), input.data(), input.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void DecodeBench(benchmark::State& state, std::vector<uint8_t> input) {
  for (auto _ : state) {
    BencEntity e;
    if (!Decode(input.data(), e, input.data() + input.size())) state.SkipWithError("input does not decode");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// The flat decoder of the DHT's receive path over the same bytes, reading the values a
// DHT message handler reads; the ratio Decode / DecodeFlat is its speed-up.
void DecodeFlatBench(benchmark::State& state, std::vector<uint8_t> input) {
  BencTokens tokens;
  for (auto _ : state) {
    if (!tokens.Decode(input.data(), input.data() + input.size())) state.SkipWithError("input does not decode");
    benchmark::DoNotOptimize(tokens.Root());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// Decoding as the DHT's receive path did and does: the entity tree with the span of
// "a"/"r" -> "v", then the flat tokens with the same span.
void DecodeSpanBench(benchmark::State& state, std::vector<uint8_t> input) {
  const std::vector<BencKeyPath> paths = {{"a", "v"}, {"r", "v"}};
  for (auto _ : state) {
    BencEntity e;
    BencSpan span;
    benchmark::DoNotOptimize(DecodeCapturingSpan(input.data(), e, input.data() + input.size(), paths, span));
    benchmark::DoNotOptimize(span);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void DecodeFlatSpanBench(benchmark::State& state, std::vector<uint8_t> input) {
  const std::vector<BencKeyPath> paths = {{"a", "v"}, {"r", "v"}};
  BencTokens tokens;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tokens.Decode(input.data(), input.data() + input.size()));
    benchmark::DoNotOptimize(FirstSpan(tokens, paths));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void EncodeBench(benchmark::State& state, std::vector<uint8_t> input) {
  BencEntity e;
  Decode(input.data(), e, input.data() + input.size());
  for (auto _ : state) {
    size_t length = 0;
    uint8_t* out = Encode(e, &length);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void DecodeLookupBench(benchmark::State& state, std::vector<uint8_t> input) {
  // The keys to look up, gathered once.
  std::vector<std::string> keys;
  {
    BencEntity e;
    Decode(input.data(), e, input.data() + input.size());
    if (const BencDict* dict = e.GetDict())
      for (const auto& [key, value] : *dict) keys.emplace_back(BencKeyLess::View(key));
  }
  for (auto _ : state) {
    BencEntity e;
    Decode(input.data(), e, input.data() + input.size());
    for (const std::string& key : keys) benchmark::DoNotOptimize(e.Find(key));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["keys"] = static_cast<double>(keys.size());
}

struct settings_folder {
  fs::path dir;
  settings_folder() {
    dir = fs::temp_directory_path() / ("tsy-bench-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    ::setenv("TESSARY_MASTER_KEY_FILE", (dir / "master.key").c_str(), 1);
    settings_file s(dir / "data", 1000);
    for (int i = 0; i < 100; ++i) s.get_or_create_keys("user" + std::to_string(i), false);
  }
  ~settings_folder() { fs::remove_all(dir); }
};

void SettingsRoundTrip(benchmark::State& state) {
  settings_folder folder;
  for (auto _ : state) {
    settings_file s(folder.dir / "data", 1000);
    benchmark::DoNotOptimize(s.get_int(settings_file::int_relay_port));
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void SettingsReferenceOpenReadClose(benchmark::State& state) {
  settings_folder folder;
  const fs::path path = folder.dir / "data" / "settings.dat";
  std::vector<uint8_t> buffer(fs::file_size(path));
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
    ::close(fd);
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  tsy::set_log_sink([](std::string_view) {});
  const fs::path inputs = fs::path(TSY_BENCH_INPUTS) / "bencode";
  std::vector<fs::path> files;
  if (fs::is_directory(inputs))
    for (const auto& entry : fs::directory_iterator(inputs))
      if (entry.path().extension() == ".benc") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) std::fprintf(stderr, "no bencode inputs in %s: codec cases skipped\n", inputs.c_str());
  for (const fs::path& file : files) {
    const std::vector<uint8_t> bytes = read_file(file);
    const std::string name = file.stem().string();
    benchmark::RegisterBenchmark(("Reference_Copy/" + name).c_str(), ReferenceCopy, bytes);
    benchmark::RegisterBenchmark(("Decode/" + name).c_str(), DecodeBench, bytes);
    benchmark::RegisterBenchmark(("DecodeFlat/" + name).c_str(), DecodeFlatBench, bytes);
    if (name.rfind("krpc", 0) == 0) {
      benchmark::RegisterBenchmark(("DecodeSpan/" + name).c_str(), DecodeSpanBench, bytes);
      benchmark::RegisterBenchmark(("DecodeFlatSpan/" + name).c_str(), DecodeFlatSpanBench, bytes);
    }
    benchmark::RegisterBenchmark(("Encode/" + name).c_str(), EncodeBench, bytes);
    benchmark::RegisterBenchmark(("DecodeLookupAll/" + name).c_str(), DecodeLookupBench, bytes);
  }
  benchmark::RegisterBenchmark("Settings_Reference_OpenReadClose", SettingsReferenceOpenReadClose);
  benchmark::RegisterBenchmark("Settings_RoundTrip", SettingsRoundTrip);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
