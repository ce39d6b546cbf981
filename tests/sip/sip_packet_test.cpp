// Parsing and printing rules of sip::packet.
#include "sip/sip_packet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace sip = libcommunicator::sip;
using sip::packet;

namespace {

// −1 is outside the parse_error codes 0 to 3 used below, so it marks "nothing thrown".
constexpr int no_error = -1;

// Runs `f` and returns the parse_error code it throws, or no_error.
template <class F>
int error_code_of(F&& f)
{
    try {
        f();
    } catch (const packet::parse_error& e) {
        return e.code();
    }
    return no_error;
}

// Pre-sizes the buffer, then trims it to the count print returns. Text beyond capacity is cut
// rather than overrun, as CutsAtEveryCapacityWithoutOverrun checks.
std::string print_all(const packet& p, std::size_t capacity = 8000)
{
    std::string out(capacity, '\0');
    out.resize(sip::print(p, out.data(), out.size()));
    return out;
}

// ---------------------------------------------------------------- first line

struct first_line_case {
    const char* name;
    std::string_view data;
    int error;
    const char* method;
    const char* uri;
    const char* version;
};

// The cases fix how the first line is split. The method is lower-cased, even the "SIP/2.0" of a
// status line. The text after the second token has its words rejoined with single blanks and
// trailing blanks dropped. Tab and control characters separate like blanks. A leading blank yields
// an empty method, which shifts every token one place. Fewer than three tokens, an empty datagram
// or an empty first line give first_line_tokens.
const first_line_case first_line_cases[] = {
    {"request", "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nTo: x\r\n\r\n", no_error, "invite", "sip:bob@127.0.0.1", "SIP/2.0"},
    {"lower_case_method_kept_lower", "message sip:bob SIP/2.0\r\n", no_error, "message", "sip:bob", "SIP/2.0"},
    {"mixed_case_method_lowered", "ReGiStEr sip:127.0.0.1 SIP/2.0\r\n", no_error, "register", "sip:127.0.0.1", "SIP/2.0"},
    {"status_line", "SIP/2.0 200 OK\r\n", no_error, "sip/2.0", "200", "OK"},
    {"reason_words_joined_by_one_blank", "SIP/2.0 480 Temporarily  Unavailable\r\n", no_error, "sip/2.0", "480",
     "Temporarily Unavailable"},
    {"reason_trailing_blank_dropped", "SIP/2.0 404 Not Found \r\n", no_error, "sip/2.0", "404", "Not Found"},
    {"bare_lf_line_end", "OPTIONS sip:a SIP/2.0\nTo: x\n\n", no_error, "options", "sip:a", "SIP/2.0"},
    {"no_line_end_at_all", "ACK sip:a SIP/2.0", no_error, "ack", "sip:a", "SIP/2.0"},
    {"tokens_trimmed_of_tab_and_control", "NOTIFY\t sip:a\v \bSIP/2.0\t\r\n", no_error, "notify", "sip:a", "SIP/2.0"},
    {"leading_blank_gives_empty_method", " INVITE sip:a SIP/2.0\r\n", no_error, "", "INVITE", "sip:a SIP/2.0"},
    {"three_letters_and_crlf", "ABC\r\n", packet::parse_error::first_line_tokens, "", "", ""},
    {"two_tokens", "SIP/2.0 200\r\nTo: x\r\n\r\n", packet::parse_error::first_line_tokens, "", "", ""},
    {"empty_datagram", "", packet::parse_error::first_line_tokens, "", "", ""},
    {"blank_first_line", "\r\nINVITE a b\r\n", packet::parse_error::first_line_tokens, "", "", ""},
};

class FirstLine : public testing::TestWithParam<first_line_case> {};

TEST_P(FirstLine, ParsesTokensOrThrows)
{
    const first_line_case& c = GetParam();
    // false borrows the caller's bytes instead of copying them. Nothing is parsed until an
    // accessor is called.
    packet p(c.data, false);
    ASSERT_EQ(error_code_of([&] { (void)p.method(); }), c.error);
    if (c.error != no_error) {
        // Every token accessor reports the same fault.
        EXPECT_EQ(error_code_of([&] { (void)p.uri(); }), c.error);
        EXPECT_EQ(error_code_of([&] { (void)p.version(); }), c.error);
        return;
    }
    EXPECT_EQ(p.method(), c.method);
    EXPECT_EQ(p.uri(), c.uri);
    EXPECT_EQ(p.version(), c.version);
}

INSTANTIATE_TEST_SUITE_P(Sip, FirstLine, testing::ValuesIn(first_line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- headers and body

struct headers_case {
    const char* name;
    std::string_view data;
    int error;
    std::vector<sip::header_field> headers;
    std::string_view body;
};

// In these cases, missing_colon beats missing_blank_line when both apply. A first line not
// followed by any header gives no_headers. Names keep surrounding blanks, values lose them. A line
// identical to the first line is skipped. Content-Length never limits the body. A line starting
// with a blank or TAB continues the previous header with one blank, unless it is the first header
// line.
const headers_case headers_cases[] = {
    {"request_line_then_blank_line", "MESSAGE sip:a SIP/2.0\r\n\r\nhello", packet::parse_error::no_headers, {}, ""},
    {"request_line_only", "MESSAGE sip:a SIP/2.0\r\n", packet::parse_error::no_headers, {}, ""},
    {"header_without_blank_line", "MESSAGE sip:a SIP/2.0\r\nTo: <sip:b>\r\n", packet::parse_error::missing_blank_line,
     {}, ""},
    {"header_without_colon", "MESSAGE sip:a SIP/2.0\r\nTo: <sip:b>\r\nBogus word\r\n\r\n",
     packet::parse_error::missing_colon, {}, ""},
    {"missing_colon_before_missing_blank", "MESSAGE sip:a SIP/2.0\r\nBogus word\r\n", packet::parse_error::missing_colon,
     {}, ""},
    {"value_trimmed_of_blanks_and_cr", "MESSAGE sip:a SIP/2.0\r\nTo:    <sip:b@c>   \r\n\r\n", no_error,
     {{"To", "<sip:b@c>"}}, ""},
    {"name_not_trimmed", "MESSAGE sip:a SIP/2.0\r\nVia : SIP/2.0/UDP x\r\n\r\n", no_error,
     {{"Via ", "SIP/2.0/UDP x"}}, ""},
    {"value_split_at_first_colon_only", "MESSAGE sip:a SIP/2.0\r\nContact: <sip:a@127.0.0.1:5070>\r\n\r\n", no_error,
     {{"Contact", "<sip:a@127.0.0.1:5070>"}}, ""},
    {"empty_value", "MESSAGE sip:a SIP/2.0\r\nSubject:\r\n\r\n", no_error, {{"Subject", ""}}, ""},
    {"duplicates_kept_in_order", "MESSAGE sip:a SIP/2.0\r\nVia: one\r\nVia: two\r\n\r\n", no_error,
     {{"Via", "one"}, {"Via", "two"}}, ""},
    {"line_equal_to_first_line_skipped", "MESSAGE sip:a SIP/2.0\r\nTo: b\r\nMESSAGE sip:a SIP/2.0\r\n\r\n", no_error,
     {{"To", "b"}}, ""},
    {"bare_lf_blank_line", "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n\nbody\r\nline two", no_error, {{"To", "b"}},
     "body\r\nline two"},
    {"all_bare_lf", "MESSAGE sip:a SIP/2.0\nTo: b\n\nbody", no_error, {{"To", "b"}}, "body"},
    {"body_crlf_kept", "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n\r\nv=0\r\n\r\nm=audio 4000\r\n", no_error, {{"To", "b"}},
     "v=0\r\n\r\nm=audio 4000\r\n"},
    {"content_length_ignored", "MESSAGE sip:a SIP/2.0\r\nContent-Length: 2\r\n\r\nhello", no_error,
     {{"Content-Length", "2"}}, "hello"},
    {"blank_line_at_end_without_lf", "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n\r", no_error, {{"To", "b"}}, ""},
    // A line starting with a blank or TAB continues the header before it.
    {"folded_line_joins_with_one_blank", "MESSAGE sip:a SIP/2.0\r\nSubject: a\r\n continued: yes\r\n\r\n", no_error,
     {{"Subject", "a continued: yes"}}, ""},
    {"folded_twice_with_tab_and_blanks",
     "MESSAGE sip:a SIP/2.0\r\nContact: <sip:a@h>\r\n\t;expires=60\r\n   ;q=1 \r\nTo: b\r\n\r\nhi", no_error,
     {{"Contact", "<sip:a@h> ;expires=60 ;q=1"}, {"To", "b"}}, "hi"},
    {"two_folded_headers", "MESSAGE sip:a SIP/2.0\nA: 1\n 2\nB: 3\n 4\n\t5\n\n", no_error,
     {{"A", "1 2"}, {"B", "3 4 5"}}, ""},
    {"folded_empty_value", "MESSAGE sip:a SIP/2.0\r\nSubject:\r\n text\r\n\r\n", no_error, {{"Subject", "text"}}, ""},
    {"blank_continuation_adds_nothing", "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n \t\r\n\r\nbody", no_error,
     {{"To", "b"}}, "body"},
    {"indented_first_header_is_no_continuation", "MESSAGE sip:a SIP/2.0\r\n To: b\r\n\r\n", no_error,
     {{" To", "b"}}, ""},
    {"header_parse_ignores_bad_first_line", "ABC\r\nTo: b\r\n\r\n", no_error, {{"To", "b"}}, ""},
};

class HeadersAndBody : public testing::TestWithParam<headers_case> {};

TEST_P(HeadersAndBody, ParsesOrThrows)
{
    const headers_case& c = GetParam();
    packet p(c.data, false);
    ASSERT_EQ(error_code_of([&] { (void)p.headers(); }), c.error);
    if (c.error != no_error) {
        // Once the header section fails, every header or body accessor reports the same code.
        EXPECT_EQ(error_code_of([&] { (void)p.header("to"); }), c.error);
        EXPECT_EQ(error_code_of([&] { (void)p.body(); }), c.error);
        return;
    }
    auto headers = p.headers();
    EXPECT_EQ(std::vector<sip::header_field>(headers.begin(), headers.end()), c.headers);
    EXPECT_EQ(p.body_view(), c.body);
    EXPECT_EQ(p.body(), c.body);
    // Views point into the datagram, never into copies; only a folded value is joined.
    for (const auto& [name, value] : headers) {
        EXPECT_TRUE(name.data() >= c.data.data() && name.data() + name.size() <= c.data.data() + c.data.size());
        const bool inside = value.data() >= c.data.data() && value.data() + value.size() <= c.data.data() + c.data.size();
        EXPECT_TRUE(value.empty() || inside == (c.data.find(value) != std::string_view::npos)) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(Sip, HeadersAndBody, testing::ValuesIn(headers_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Names and lines of every length around the scanner's word size, with the
// colon or the missing colon at every position, also right at the datagram end.
TEST(SipHeaders, ColonFoundAtEveryOffset)
{
    // Names of 0 to 20 bytes cross the eight-byte word boundary at every offset. A zero-length
    // name still yields a header with an empty name.
    for (std::size_t length = 0; length <= 20; ++length) {
        std::string name(length, 'N');
        std::string data = "MESSAGE sip:a SIP/2.0\r\n" + name + ":v\r\n\r\n";
        packet p(data, false);
        ASSERT_EQ(p.headers().size(), 1u) << length;
        EXPECT_EQ(p.headers()[0].first, name);
        EXPECT_EQ(p.headers()[0].second, "v");

        // The colon sits on the next line, after a newline, so it must not count for the line of
        // w's. length + 1 keeps that line non-empty, since an empty line would end the headers
        // instead.
        std::string no_colon = "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n" + std::string(length + 1, 'w') + "\n:\r\n\r\n";
        packet q(no_colon, false);
        EXPECT_EQ(error_code_of([&] { (void)q.headers(); }), packet::parse_error::missing_colon) << length;

        std::string at_end = "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n" + std::string(length + 1, 'w');
        packet r(at_end, false);
        EXPECT_EQ(error_code_of([&] { (void)r.headers(); }), packet::parse_error::missing_colon) << length;

        // The name and colon complete a header, but the datagram ends before a blank line, so the
        // fault is missing_blank_line rather than missing_colon.
        std::string colon_at_end = "MESSAGE sip:a SIP/2.0\r\nTo: b\r\n" + name + ":";
        packet t(colon_at_end, false);
        EXPECT_EQ(error_code_of([&] { (void)t.headers(); }), packet::parse_error::missing_blank_line) << length;
    }
}

TEST(SipParseError, TextsByCode)
{
    const std::pair<int, const char*> texts[] = {
        {0, "the first row of the packet does not have 3 tokens"},
        {1, "packet has no headers"},
        {2, "a colon was not found in the header"},
        {3, "blank line after headers is missing"},
        {4, "undefined error"},
        {-7, "undefined error"},
    };
    // what() is always "parse_error", also when called through a std::exception reference. Only
    // message() depends on the code, and codes outside 0 to 3 map to "undefined error".
    for (const auto& [code, text] : texts) {
        packet::parse_error e(code);
        EXPECT_STREQ(e.what(), "parse_error");
        EXPECT_STREQ(e.message(), text) << code;
        const std::exception& base = e;
        EXPECT_STREQ(base.what(), "parse_error");
    }
}

// ---------------------------------------------------------------- lookups

constexpr std::string_view message_request =
    "MESSAGE sip:485a49e086e17897c776dfe197db1e0558f33551c8971d0c02fe0ee01abeb1e7@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKPj736e94e9\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:alice@127.0.0.1:5070>;tag=dfc38cad\r\n"
    "To: <sip:485a49e086e17897c776dfe197db1e0558f33551c8971d0c02fe0ee01abeb1e7@127.0.0.1:5060>\r\n"
    "Contact: <sip:alice@127.0.0.1:5070>\r\n"
    "Call-ID: ebd99a99-6fea-bc72\r\n"
    "CSeq: 1 MESSAGE\r\n"
    "X-Relay: no\r\n"
    "x-device-id: 1a2b3c\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length:  5\r\n"
    "\r\n"
    "hello";

// Lookup compares whole names without regard to case. "call" does not match "Call-ID" as a prefix,
// and a trailing blank makes "call-id " miss. A missing header reads as "". Every present value
// here is non-empty, so has_header is true exactly for the non-empty expectations.
TEST(SipLookup, NamesMatchWholeNameIgnoringCase)
{
    const std::pair<const char*, const char*> lookups[] = {
        {"call-id", "ebd99a99-6fea-bc72"},
        {"CALL-ID", "ebd99a99-6fea-bc72"},
        {"X-Device-ID", "1a2b3c"},
        {"content-length", "5"},
        {"cseq", "1 MESSAGE"},
        {"call", ""},
        {"call-id ", ""},
        {"expires", ""},
        {"", ""},
    };
    packet p(message_request, false);
    for (const auto& [name, value] : lookups) {
        EXPECT_EQ(p.header(name), value) << name;
        EXPECT_EQ(p.has_header(name), *value != '\0') << name;
    }
}

TEST(SipLookup, ViaWithBlankBeforeColonIsNotFound)
{
    packet p(std::string_view("INVITE sip:a SIP/2.0\r\nVia : SIP/2.0/UDP x\r\n\r\n"), false);
    EXPECT_EQ(p.header("via"), "");
    EXPECT_EQ(p.header("Via "), "SIP/2.0/UDP x");
}

// Duplicates are matched without regard to case, and the first one in datagram order is returned.
TEST(SipLookup, FirstOfDuplicatesWins)
{
    packet p(std::string_view("SIP/2.0 200 OK\r\nVia: one\r\nvia: two\r\n\r\n"), false);
    EXPECT_EQ(p.header("VIA"), "one");
}

TEST(SipLazy, BrokenHeadersDoNotSpoilFirstLine)
{
    // The first line and the header section parse separately. A broken header throws only from
    // header accessors, and the first-line tokens stay readable before and after the failure.
    packet p(std::string_view("MESSAGE sip:a SIP/2.0\r\nbroken\r\n\r\n"), false);
    EXPECT_EQ(p.method(), "message");
    EXPECT_EQ(error_code_of([&] { (void)p.header("to"); }), packet::parse_error::missing_colon);
    EXPECT_EQ(p.uri(), "sip:a");
}

TEST(SipLazy, BorrowedPacketSeesCallerBufferAndCopyDoesNot)
{
    std::string buffer(message_request);
    packet borrowed(buffer.data(), buffer.size(), false);
    packet copied(buffer.data(), buffer.size(), true);
    EXPECT_EQ(borrowed.raw().data(), buffer.data());
    EXPECT_NE(copied.raw().data(), buffer.data());
    EXPECT_EQ(copied.raw(), message_request);

    // Scribble over the caller's buffer: only the copy keeps its text.
    std::fill(buffer.begin(), buffer.end(), 'x');
    EXPECT_EQ(copied.method(), "message");
    EXPECT_EQ(copied.header("x-relay"), "no");
    EXPECT_EQ(copied.body(), "hello");
    EXPECT_EQ(error_code_of([&] { (void)borrowed.method(); }), packet::parse_error::first_line_tokens);
}

TEST(SipLazy, MovedCopyKeepsItsViews)
{
    std::string buffer(message_request);
    packet original(buffer, true);
    // The header lookup parses before the move. The moved packet's views must still point into the
    // copy that travelled with it, not into the overwritten caller buffer.
    EXPECT_EQ(original.header("cseq"), "1 MESSAGE");
    packet moved(std::move(original));
    buffer.assign(buffer.size(), 'x');
    EXPECT_EQ(moved.header("cseq"), "1 MESSAGE");
    EXPECT_EQ(moved.body(), "hello");
}

TEST(SipLazy, MovedPacketKeepsItsUnfoldedValues)
{
    // The datagram is borrowed, but the joined value "one two" exists only in the packet's own
    // storage. The move must therefore carry that storage along.
    packet original("MESSAGE sip:b SIP/2.0\r\nSubject: one\r\n two\r\n\r\n", false);
    EXPECT_EQ(original.header("subject"), "one two");
    packet moved(std::move(original));
    EXPECT_EQ(moved.header("subject"), "one two");
}

TEST(SipLazy, EmptyCopyIsNotACrash)
{
    // A null pointer with size 0 and copy requested gives an empty raw view. The first line then
    // fails with first_line_tokens, and the body, needing headers, fails with no_headers.
    packet p(nullptr, 0, true);
    EXPECT_EQ(p.raw().size(), 0u);
    EXPECT_EQ(error_code_of([&] { (void)p.method(); }), packet::parse_error::first_line_tokens);
    EXPECT_EQ(error_code_of([&] { (void)p.body(); }), packet::parse_error::no_headers);
}

// --------------------------------------------------------- header updates

TEST(SipUpdate, PrintedSizeFollowsAddedAndReplacedHeaders)
{
    packet p(message_request, false);
    std::size_t size = message_request.size();
    // Before any change, printed_size equals the datagram's byte count.
    EXPECT_EQ(p.printed_size(), size);

    std::string device = "deadbeef";  // replaces "1a2b3c"
    p.set_header("X-DEVICE-ID", device);
    // A replacement changes the size by the difference in value lengths: "deadbeef" (8) replacing
    // "1a2b3c" (6) adds 2. "7" then replacing the 8-byte value takes 7 away.
    size += device.size() - 6;
    EXPECT_EQ(p.printed_size(), size);
    EXPECT_EQ(p.header("x-device-id"), device);

    std::string shorter = "7";
    p.set_header("x-device-id", shorter);
    size = size - device.size() + shorter.size();
    EXPECT_EQ(p.printed_size(), size);

    std::string server = "203.0.113.7";
    p.set_header("X-Relay-Server", server);  // absent: appended
    // An appended header costs its name (14 bytes for "X-Relay-Server"), the value and 4 bytes for
    // ": " and CRLF: 14 + 11 + 4 = 29.
    size += 14 + server.size() + 4;
    EXPECT_EQ(p.printed_size(), size);

    std::string again = "198.51.100.1";
    p.add_header("X-Relay-Server", again);  // a second one, lookups still see the first
    size += 14 + again.size() + 4;
    EXPECT_EQ(p.printed_size(), size);
    EXPECT_EQ(p.header("x-relay-server"), server);
    EXPECT_EQ(p.headers().back().second, again);
    // The printed text has the added headers after the parsed ones, before the body.
    std::string out = print_all(p);
    // Added headers print with lower-case names, in the order added, after the parsed headers and
    // before the blank line.
    EXPECT_NE(out.find("x-relay-server: 203.0.113.7\r\nx-relay-server: 198.51.100.1\r\n\r\nhello"), std::string::npos);
}

// Values are referenced: literals and named strings are accepted, temporaries are not.
template <class V>
concept settable = requires(packet& p, V&& v) { p.set_header("x-device-id", std::forward<V>(v)); };
template <class V>
concept addable = requires(packet& p, V&& v) { p.add_header("x-relay-server", std::forward<V>(v)); };
static_assert(settable<const char (&)[3]> && addable<const char (&)[3]>);
static_assert(settable<std::string&> && addable<std::string&>);
static_assert(settable<std::string_view> && addable<std::string_view>);
// A std::string rvalue must not compile, since the packet would keep a view into a string
// destroyed when the call ends.
static_assert(!settable<std::string> && !addable<std::string>);

TEST(SipUpdate, LiteralValueReplacesHeader)
{
    packet p(message_request, false);
    p.set_header("x-relay", "yes");
    EXPECT_EQ(p.header("X-Relay"), "yes");
    // "yes" is one byte longer than "no".
    EXPECT_EQ(p.printed_size(), message_request.size() + 1);
}

TEST(SipUpdate, AddHeaderOnMalformedPacketThrows)
{
    packet p(std::string_view("MESSAGE sip:a SIP/2.0\r\nTo: b\r\n"), false);
    std::string value = "v";
    // Both calls parse the header section first and throw on the missing blank line without
    // recording anything. The printed size therefore stays equal to the raw size.
    EXPECT_EQ(error_code_of([&] { p.add_header("X", value); }), packet::parse_error::missing_blank_line);
    EXPECT_EQ(error_code_of([&] { p.set_header("To", value); }), packet::parse_error::missing_blank_line);
    EXPECT_EQ(p.printed_size(), p.raw().size());
}

// --------------------------------------------------------------- printing

struct print_case {
    const char* name;
    std::string_view data;
    // filter receives the lower-cased name, may rewrite the value in place and returns false to
    // drop the header. transform writes the body into a scratch buffer of the given capacity and
    // returns its length. An empty request_uri keeps the parsed URI.
    std::function<bool(std::string_view, std::string_view&)> filter;
    std::function<std::size_t(std::string_view, char*, std::size_t)> transform;
    const char* request_uri;
    std::string_view expected;
};

std::size_t write_text(std::string_view text, char* out, std::size_t capacity)
{
    std::size_t n = std::min(text.size(), capacity);
    std::memcpy(out, text.data(), n);
    return n;
}

// The canonical form: the method is upper-cased, blanks between tokens are collapsed, lines end in
// CRLF, names are lower-cased but keep their own trailing blank ("call-id :"), one blank follows
// the colon, and values are trimmed.
const print_case print_cases[] = {
    {"canonical_form", "message  sip:b SIP/2.0\nFROM:<sip:a>\nCall-ID :  x1 \nContent-Length: 5\n\nhello", nullptr,
     nullptr, "", "MESSAGE sip:b SIP/2.0\r\nfrom: <sip:a>\r\ncall-id : x1\r\ncontent-length: 5\r\n\r\nhello"},
    {"response_reason_joined", "SIP/2.0 480 Temporarily   Unavailable\r\nTo: b\r\n\r\n", nullptr, nullptr, "",
     "SIP/2.0 480 Temporarily Unavailable\r\nto: b\r\n\r\n"},
    {"replacement_request_uri", "INVITE sip:key@127.0.0.1 SIP/2.0\r\nTo: b\r\n\r\n", nullptr, nullptr, "sip:alice@127.0.0.1",
     "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nto: b\r\n\r\n"},
    {"filter_rewrites_and_drops",
     "MESSAGE sip:b SIP/2.0\r\nFrom: <sip:alice@h>\r\nX-Secret: 1\r\nTo: <sip:b@h>\r\n\r\n",
     [](std::string_view name, std::string_view& value) {
         if (name == "from") value = "<sip:0123@h>";
         return name != "x-secret";
     },
     nullptr, "", "MESSAGE sip:b SIP/2.0\r\nfrom: <sip:0123@h>\r\nto: <sip:b@h>\r\n\r\n"},
    {"filter_sees_lower_case_names", "MESSAGE sip:b SIP/2.0\r\nCONTENT-TYPE: text/plain\r\n\r\n",
     [](std::string_view name, std::string_view& value) {
         if (name == "content-type") value = "seen";
         return true;
     },
     nullptr, "", "MESSAGE sip:b SIP/2.0\r\ncontent-type: seen\r\n\r\n"},
    {"longer_body_rewrites_content_length_without_filter",
     "INVITE sip:b SIP/2.0\r\nContent-Length: 9\r\nContent-Type: application/sdp\r\n\r\nm=audio 1",
     [](std::string_view name, std::string_view&) { return name != "content-length"; },
     [](std::string_view, char* out, std::size_t cap) { return write_text("m=audio 40000", out, cap); }, "",
     "INVITE sip:b SIP/2.0\r\ncontent-length: 13\r\ncontent-type: application/sdp\r\n\r\nm=audio 40000"},
    {"same_length_body_leaves_content_length_to_filter",
     "INVITE sip:b SIP/2.0\r\nContent-Length: 99\r\n\r\nm=audio 1",
     [](std::string_view name, std::string_view&) { return name != "content-length"; },
     [](std::string_view, char* out, std::size_t cap) { return write_text("m=audio 2", out, cap); }, "",
     "INVITE sip:b SIP/2.0\r\n\r\nm=audio 2"},
    {"folded_header_printed_on_one_line", "MESSAGE sip:b SIP/2.0\r\nTo: <sip:b@h>\r\n ;tag=1\r\nVia: v\r\n\r\nhi", nullptr,
     nullptr, "", "MESSAGE sip:b SIP/2.0\r\nto: <sip:b@h> ;tag=1\r\nvia: v\r\n\r\nhi"},
    {"disagreeing_content_length_kept_for_identity_body", "MESSAGE sip:b SIP/2.0\r\nContent-Length: 2\r\n\r\nhello",
     nullptr, nullptr, "", "MESSAGE sip:b SIP/2.0\r\ncontent-length: 2\r\n\r\nhello"},
    {"transform_overrun_clamped_to_scratch", "MESSAGE sip:b SIP/2.0\r\nContent-Length: 1\r\n\r\nx", nullptr,
     [](std::string_view, char* out, std::size_t cap) {
         // Fills the whole scratch buffer and claims 100 bytes more. The expected text shows that
         // the scratch is 2000 bytes and that the claimed length is clamped to it, which also sets
         // Content-Length to 2000.
         std::memset(out, 'y', cap);
         return cap + 100;
     },
     "",
     std::string_view()},  // checked separately below
};

class Print : public testing::TestWithParam<print_case> {};

TEST_P(Print, WritesCanonicalText)
{
    const print_case& c = GetParam();
    packet p(c.data, false);
    std::string out(8000, '\0');
    out.resize(sip::print(p, out.data(), out.size(), c.filter, c.transform, c.request_uri));
    // Only the overrun case uses a default-constructed string_view, whose data() is null.
    if (c.expected.data() == nullptr) {
        std::string expected = "MESSAGE sip:b SIP/2.0\r\ncontent-length: 2000\r\n\r\n" + std::string(2000, 'y');
        EXPECT_EQ(out, expected);
        return;
    }
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sip, Print, testing::ValuesIn(print_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SipPrint, CutsAtEveryCapacityWithoutOverrun)
{
    packet p(message_request, false);
    const std::string full = print_all(p);
    ASSERT_GT(full.size(), 100u);
    // Capacity runs from 0 up to 3 past the full length. Each result must be exactly the first
    // min(capacity, full length) bytes of the full print. Capacity 0 still allocates one byte so
    // the pointer is valid, but print may write nothing.
    for (std::size_t capacity = 0; capacity <= full.size() + 3; ++capacity) {
        // Exactly-sized heap blocks let the address sanitizer see any overrun.
        auto out = std::make_unique<char[]>(capacity == 0 ? 1 : capacity);
        std::size_t n = sip::print(p, out.get(), capacity);
        ASSERT_EQ(n, std::min(capacity, full.size()));
        ASSERT_EQ(std::string_view(out.get(), n), std::string_view(full).substr(0, n));
    }
}

TEST(SipPrint, LargeIdentityBodyIsNotCutAtTransformScratch)
{
    // The 4500-byte body is larger than the 2000-byte transform scratch. An untransformed body
    // must be copied whole, not cut to the scratch size.
    std::string data = "MESSAGE sip:b SIP/2.0\r\nContent-Length: 4500\r\n\r\n" + std::string(4500, 'z');
    packet p(data, false);
    std::string out = print_all(p, 5000);
    EXPECT_EQ(out, "MESSAGE sip:b SIP/2.0\r\ncontent-length: 4500\r\n\r\n" + std::string(4500, 'z'));
}

TEST(SipPrint, TemplatedCallablesMatchStdFunction)
{
    packet p(message_request, false);
    std::string key = "<sip:aa@127.0.0.1>";
    auto filter = [&](std::string_view name, std::string_view& value) {
        if (name == "from") value = key;
        return name != "x-relay";
    };
    // Appends '!' to the body, so the 5-byte "hello" becomes 6 bytes and Content-Length reads 6.
    // The template overload and the std::function overload must print identical text.
    auto transform = [](std::string_view body, char* out, std::size_t) {
        std::memcpy(out, body.data(), body.size());
        out[body.size()] = '!';
        return body.size() + 1;
    };
    std::string a(2000, '\0'), b(2000, '\0');
    a.resize(sip::print(p, a.data(), a.size(), filter, transform, "sip:x"));
    std::function<bool(std::string_view, std::string_view&)> f = filter;
    std::function<std::size_t(std::string_view, char*, std::size_t)> t = transform;
    b.resize(sip::print(p, b.data(), b.size(), f, t, "sip:x"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a.find("from: <sip:aa@127.0.0.1>\r\n"), std::string::npos);
    EXPECT_EQ(a.find("x-relay"), std::string::npos);
    EXPECT_NE(a.find("content-length: 6\r\n\r\nhello!"), std::string::npos);
    EXPECT_TRUE(a.starts_with("MESSAGE sip:x SIP/2.0\r\n"));
}

TEST(SipPrint, MalformedPacketThrowsInsteadOfPrinting)
{
    packet p(std::string_view("MESSAGE sip:a SIP/2.0\r\nTo: b\r\n"), false);
    char out[100];
    // A missing blank line makes print throw, not return a partial text.
    EXPECT_EQ(error_code_of([&] { (void)sip::print(p, out, sizeof out); }), packet::parse_error::missing_blank_line);
}

TEST(SipPrint, WordWiseLowerCaseMatchesByteWise)
{
    // Every byte value in every lane of the eight-byte form.
    for (int b = 0; b < 256; ++b) {
        for (int lane = 0; lane < 8; ++lane) {
            // The fixed lanes hold '@' and '[', the characters just outside 'A' to 'Z', plus '`',
            // the one just before 'a', and two bytes above 0x7f. Setting each lane in turn to
            // every byte value checks that the eight-byte to_lower8 agrees with the byte-wise
            // to_lower across those boundaries.
            char bytes[8] = {'A', 'z', '@', '[', 'Z', '`', '\x80', '\xc1'};
            bytes[lane] = static_cast<char>(b);
            std::uint64_t word;
            std::memcpy(&word, bytes, 8);
            word = sip::detail::to_lower8(word);
            char lowered[8];
            std::memcpy(lowered, &word, 8);
            for (int i = 0; i < 8; ++i) ASSERT_EQ(lowered[i], sip::detail::to_lower(bytes[i])) << b << " lane " << lane;
        }
    }
}

// ------------------------------------------- real user-agent messages

std::vector<std::filesystem::path> corpus_files()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TSY_SOURCE_DIR "/fuzz/corpus/sip_packet"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Sorting gives a fixed file order, so a failing file is reported the same way on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// Printing a user agent's message and parsing the result gives the same
// message: same tokens, same headers (names in lower case), same body.
TEST(SipRoundTrip, UserAgentMessagesSurvivePrintAndParse)
{
    auto files = corpus_files();
    // Requiring at least five files stops an empty or missing corpus directory from passing
    // without checking anything.
    ASSERT_GE(files.size(), 5u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        packet original(data, false);
        std::string printed = print_all(original);
        packet reparsed(printed, false);
        EXPECT_EQ(reparsed.method(), original.method());
        EXPECT_EQ(reparsed.uri(), original.uri());
        EXPECT_EQ(reparsed.version(), original.version());
        ASSERT_EQ(reparsed.headers().size(), original.headers().size());
        for (std::size_t i = 0; i < original.headers().size(); ++i) {
            // Printing lower-cases names, so the original names are lower-cased before comparing.
            // Values must come back exactly.
            std::string lower(original.headers()[i].first);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            EXPECT_EQ(reparsed.headers()[i].first, lower);
            EXPECT_EQ(reparsed.headers()[i].second, original.headers()[i].second);
        }
        EXPECT_EQ(reparsed.body_view(), original.body_view());
        // A non-empty Call-ID and CSeq confirm each corpus file is a complete message and not a
        // fragment that parses only by accident.
        EXPECT_FALSE(original.header("call-id").empty());
        EXPECT_FALSE(original.header("cseq").empty());
    }
}

}  // namespace
