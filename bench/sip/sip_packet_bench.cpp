// Throughput of the SIP codec against pjsip's own parser on the same user
// agent messages: parse, look up the headers the communicator reads, print.
// The side-by-side benchmark reports the ratio as the counter "speedup"
// (pjsip time / our time for the same work; higher is better for us).
#include "sip/sip_packet.h"

#include <benchmark/benchmark.h>
#include <pjlib-util.h>
#include <pjlib.h>
#include <pjsip.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace sip = libcommunicator::sip;

namespace {

constexpr std::size_t output_capacity = 5000;

// Header names the loopback endpoint and the peer paths read.
constexpr std::string_view read_headers[] = {"via",     "from",  "to",           "call-id",      "cseq",        "contact",
                                             "expires", "event", "allow-events", "content-type", "x-device-id", "x-relay"};

std::vector<std::string> load_messages()
{
    std::vector<std::string> messages;
    std::filesystem::path dir = std::filesystem::path(TSY_BENCH_INPUTS) / "sip";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".sip") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return messages;
}

const std::vector<std::string>& messages()
{
    static const std::vector<std::string> loaded = load_messages();
    return loaded;
}

std::size_t total_bytes()
{
    std::size_t n = 0;
    for (const auto& m : messages()) n += m.size();
    return n;
}

// One message through our codec: parse, read headers (as views, or as the
// string copies that header() returns), print.
template <bool copy_values>
std::size_t ours_once(const std::string& message, char* out)
{
    sip::packet p(message.data(), message.size(), false);
    std::size_t found = p.method().size();
    for (std::string_view name : read_headers) {
        if constexpr (copy_values)
            found += p.header(name).size();
        else
            found += p.header_view(name).size();
    }
    benchmark::DoNotOptimize(found);
    return sip::print(p, out, output_capacity);
}

// pjlib, a caching pool and an endpoint (the parser's header table).
class pjsip_context {
public:
    pjsip_context()
    {
        if (pj_init() != PJ_SUCCESS || pjlib_util_init() != PJ_SUCCESS) throw std::runtime_error("pj_init failed");
        pj_log_set_level(0);
        pj_caching_pool_init(&cache_, nullptr, 0);
        if (pjsip_endpt_create(&cache_.factory, "bench", &endpoint_) != PJ_SUCCESS)
            throw std::runtime_error("pjsip_endpt_create failed");
        pool_ = pj_pool_create(&cache_.factory, "parse", 16000, 4000, nullptr);
        // pjsip parses in place from NUL-terminated buffers of its own.
        for (const auto& m : messages()) buffers_.push_back(m);
        event_ = pj_str(const_cast<char*>("Event"));
        allow_events_ = pj_str(const_cast<char*>("Allow-Events"));
        device_ = pj_str(const_cast<char*>("x-device-id"));
        relay_ = pj_str(const_cast<char*>("X-Relay"));
    }
    ~pjsip_context()
    {
        pj_pool_release(pool_);
        pjsip_endpt_destroy(endpoint_);
        pj_caching_pool_destroy(&cache_);
        pj_shutdown();
    }

    // One message through pjsip: parse, find the same headers, print.
    std::size_t once(std::size_t index, char* out)
    {
        pj_pool_reset(pool_);
        std::string& buffer = buffers_[index];
        pjsip_msg* msg = pjsip_parse_msg(pool_, buffer.data(), buffer.size(), nullptr);
        if (msg == nullptr) throw std::runtime_error("pjsip could not parse a bench message");
        const void* found[] = {
            pjsip_msg_find_hdr(msg, PJSIP_H_VIA, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_FROM, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_TO, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_CALL_ID, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_CSEQ, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_CONTACT, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_EXPIRES, nullptr),
            pjsip_msg_find_hdr_by_name(msg, &event_, nullptr),
            pjsip_msg_find_hdr_by_name(msg, &allow_events_, nullptr),
            pjsip_msg_find_hdr(msg, PJSIP_H_CONTENT_TYPE, nullptr),
            pjsip_msg_find_hdr_by_name(msg, &device_, nullptr),
            pjsip_msg_find_hdr_by_name(msg, &relay_, nullptr),
        };
        benchmark::DoNotOptimize(found);
        pj_ssize_t n = pjsip_msg_print(msg, out, output_capacity);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }

private:
    pj_caching_pool cache_{};
    pjsip_endpoint* endpoint_ = nullptr;
    pj_pool_t* pool_ = nullptr;
    std::vector<std::string> buffers_;
    pj_str_t event_{}, allow_events_{}, device_{}, relay_{};
};

pjsip_context& pjsip()
{
    static pjsip_context context;
    return context;
}

bool inputs_present(benchmark::State& state)
{
    if (!messages().empty()) return true;
    state.SkipWithError("no messages in " TSY_BENCH_INPUTS "/sip");
    return false;
}

void set_throughput(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}

void BM_SipCodec(benchmark::State& state)
{
    if (!inputs_present(state)) return;
    std::vector<char> out(output_capacity);
    for (auto _ : state)
        for (const auto& m : messages()) benchmark::DoNotOptimize(ours_once<false>(m, out.data()));
    set_throughput(state);
}
BENCHMARK(BM_SipCodec);

void BM_Pjsip(benchmark::State& state)
{
    if (!inputs_present(state)) return;
    pjsip_context& pj = pjsip();
    std::vector<char> out(output_capacity);
    for (auto _ : state)
        for (std::size_t i = 0; i < messages().size(); ++i) benchmark::DoNotOptimize(pj.once(i, out.data()));
    set_throughput(state);
}
BENCHMARK(BM_Pjsip);

// Both on the same messages, alternating in batches, so that both see the
// same machine state. Each side is timed in thread CPU time, so that other
// load on the machine does not tilt the ratio; the batches make the clock's
// own cost (a system call) negligible. "speedup" is pjsip's time over ours.
double thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

constexpr int rounds_per_batch = 32;

void BM_SipCodecVsPjsip(benchmark::State& state)
{
    if (!inputs_present(state)) return;
    pjsip_context& pj = pjsip();
    std::vector<char> out(output_capacity);
    double ours = 0, ours_copying = 0, theirs = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_ns();
        for (int r = 0; r < rounds_per_batch; ++r)
            for (const auto& m : messages()) benchmark::DoNotOptimize(ours_once<false>(m, out.data()));
        double t1 = thread_cpu_ns();
        for (int r = 0; r < rounds_per_batch; ++r)
            for (std::size_t i = 0; i < messages().size(); ++i) benchmark::DoNotOptimize(pj.once(i, out.data()));
        double t2 = thread_cpu_ns();
        for (int r = 0; r < rounds_per_batch; ++r)
            for (const auto& m : messages()) benchmark::DoNotOptimize(ours_once<true>(m, out.data()));
        double t3 = thread_cpu_ns();
        ours += t1 - t0;
        theirs += t2 - t1;
        ours_copying += t3 - t2;
    }
    double per = static_cast<double>(state.iterations() * rounds_per_batch * messages().size());
    state.counters["ours_ns_per_msg"] = ours / per;
    state.counters["pjsip_ns_per_msg"] = theirs / per;
    state.counters["speedup"] = theirs / std::max(ours, 1.0);
    // The same with every looked-up value copied into a std::string.
    state.counters["speedup_copying"] = theirs / std::max(ours_copying, 1.0);
}
BENCHMARK(BM_SipCodecVsPjsip);

}  // namespace

BENCHMARK_MAIN();
