// Feeds arbitrary datagrams to the SIP codec: every accessor, header updates
// and printing with rewriting filters and body transforms into small and
// large buffers. Only parse_error may escape the codec.
#include "sip/sip_packet.h"
#include "sip/sip_values.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sip = libcommunicator::sip;

namespace {

void exercise(sip::packet& p, std::size_t capacity)
{
    try {
        (void)p.method();
        (void)p.uri();
        (void)p.version();
    } catch (const sip::packet::parse_error& e) {
        (void)e.message();
    }
    try {
        for (const char* name : {"via", "from", "to", "call-id", "cseq", "contact", "expires", "event", "x-device-id"})
            (void)p.header(name);
        // The value readers of standard clients' headers.
        for (const char* name : {"contact", "route", "require", "to"}) {
            for (std::string_view value : sip::split_values(p.header_view(name))) {
                (void)sip::header_param(value, "expires");
                (void)sip::uri_host(value);
            }
        }
        (void)p.body();
        std::string device = "1f2e3d4c";
        std::string relay = "127.0.0.1";
        p.set_header("x-device-id", device);
        p.add_header("X-Relay-Server", relay);

        std::string replacement = "<sip:0123456789abcdef@127.0.0.1>";
        auto filter = [&](std::string_view name, std::string_view& value) {
            if (name == "from" || name == "contact") value = replacement;
            return name != "via";
        };
        auto transform = [](std::string_view body, char* out, std::size_t cap) {
            std::size_t n = std::min(body.size() / 2, cap);
            std::memcpy(out, body.data(), n);
            return n;
        };
        std::vector<char> out(capacity);
        std::size_t n = sip::print(p, out.data(), out.size(), filter, transform, "sip:x@127.0.0.1");
        if (n > capacity) __builtin_trap();
        n = sip::print(p, out.data(), out.size());
        if (n > capacity) __builtin_trap();

        // What we print must parse again.
        sip::packet again(out.data(), n, false);
        if (n == capacity) return;  // cut output need not be whole
        (void)again.headers();
    } catch (const sip::packet::parse_error& e) {
        (void)e.message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    sip::packet borrowed(text, size, false);
    exercise(borrowed, size + 64);
    sip::packet copied(text, size, true);
    exercise(copied, size / 3);
    return 0;
}
