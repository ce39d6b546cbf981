/*
 * Serves the registration endpoints on top of a key-value store with users, codes and invites
 * tables. handle dispatches on method and last path segment to find, signup, auth, post_invite and
 * poll_invites, and checks per-client-address token buckets on lookups, sign-ups and polls. signup
 * stores a salted SHA-256 digest of a random six-digit code and hands the code to the code
 * channel. auth checks it inside a store transaction, then records the key under the identity's
 * 20-byte sha1_of digest and returns a certificate signed with the Ed25519 key derived in the
 * constructor. Invitations carry a store-wide sequence number in their keys, so polls can page
 * through one 16-bit prefix using a position marker.
 */
#include "tools/tessary-registrar/registrar.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "bencode/bencode.h"
#include "directory/digest.h"
#include "directory/validation.h"
#include "platform/log.h"
#include "storage/certificate.h"

namespace tsy::registrar {
namespace {

using libcommunicator::BencEntity;
using libcommunicator::public_key_t;

constexpr std::string_view users_table = "users";
constexpr std::string_view codes_table = "codes";
constexpr std::string_view invites_table = "invites";
// Names a counter for store_.increment, not a table. It supplies the global invitation sequence.
constexpr std::string_view invite_sequence = "invite_sequence";

// Users-table keys are 20-byte digests, so a find prefix is 8 to 160 bits long.
constexpr size_t digest_size = 20;
constexpr size_t digest_bit_count = 160;
constexpr size_t min_lookup_bits = 8;
// A poll names exactly 16 bits, the first two bytes of an invitation's toKey.
constexpr size_t poll_prefix_bits = 16;
constexpr size_t poll_prefix_size = 2;
constexpr size_t to_key_size = 8;
constexpr size_t sequence_size = 8;
constexpr size_t code_digits = 6;
constexpr size_t code_salt_size = 16;
// Caps the number of prefix positions both read from and written into a poll marker.
constexpr size_t max_marker_entries = 64;

// Invitations are keyed toKey[0..2) | sequence (8, big-endian) | toKey[2..8), so a
// poll's 16-bit prefix with a sequence position is one ordered range.
constexpr size_t invite_key_sequence_offset = poll_prefix_size;

// 1 means done and 0 means a well-formed request was declined. -1 means the request was malformed;
// it is also the body of the 404, 429 and 500 replies.
constexpr int status_done = 1;
constexpr int status_refused = 0;
constexpr int status_bad = -1;

std::string answer(int status) {
  BencEntity root;
  root.MakeEmptyDict();
  root.InsertInt("status", status);
  return libcommunicator::EncodeToString(root);
}

// Adds the status to a dictionary the caller has already filled.
std::string encode(BencEntity& root, int status) {
  root.InsertInt("status", status);
  return libcommunicator::EncodeToString(root);
}

// Writes 8 bytes, most significant first, so byte order equals numeric order in ordered store
// keys. For example, 258 becomes 00 00 00 00 00 00 01 02.
std::string big_endian(uint64_t value) {
  std::string out(sequence_size, '\0');
  for (size_t i = 0; i < sequence_size; ++i) out[i] = static_cast<char>(value >> (8 * (sequence_size - 1 - i)));
  return out;
}

// The inverse of big_endian for an 8-byte view. Each byte shifts the value left by 8.
uint64_t read_big_endian(std::string_view bytes) {
  uint64_t value = 0;
  for (unsigned char c : bytes) value = (value << 8) | c;
  return value;
}

// '0'/'1' text to the bytes it sets (the rest zero); nothing for other characters.
std::optional<std::string> bits_to_bytes(std::string_view bits, size_t size) {
  std::string bytes(size, '\0');
  // Callers must keep bits.size() at most 8*size; find allows up to 160 for 20 bytes and poll
  // exactly 16 for 2. For example, "101" with size 2 gives A0 00.
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1')
      bytes[i / 8] = static_cast<char>(static_cast<unsigned char>(bytes[i / 8]) | (0x80 >> (i % 8)));
    else if (bits[i] != '0')
      return std::nullopt;
  }
  return bytes;
}

// The first 20-byte value after every value that starts with the first `bits` bits of
// `low`; empty when there is none.
std::string bit_prefix_end(std::string low, size_t bits) {
  // Adds the weight of the last prefix bit at its byte and carries upward. Bits after the prefix
  // are already zero from bits_to_bytes, so the result is the next prefix value. For example, 12
  // bits of AB C0 gives AB D0, while FF F0 carries past byte 0 and yields empty. bits must be at
  // least 1; find guarantees at least 8.
  size_t index = (bits - 1) / 8;
  unsigned add = 0x80u >> ((bits - 1) % 8);
  for (;;) {
    const unsigned sum = static_cast<unsigned char>(low[index]) + add;
    low[index] = static_cast<char>(sum & 0xff);
    if (sum <= 0xff) return low;
    if (index == 0) return {};
    --index;
    add = 1;
  }
}

std::optional<BencEntity> decode_body(const std::string& body) {
  BencEntity root;
  const auto* begin = reinterpret_cast<const uint8_t*>(body.data());
  // An empty body is rejected before decoding, and a decoded value that is not a dictionary also
  // gives nullopt.
  if (body.empty() || !libcommunicator::Decode(begin, root, begin + body.size()) || !root.IsDict()) return std::nullopt;
  return root;
}

// Clients send identities already in canonical form and digest that exact text, so the
// server checks it without normalising it again (a second pass can change a phone
// number that had two trunk zeros).
bool valid_identity(const std::string& identity) {
  // validate_identity takes a mutable string. Working on a copy means any rewrite it makes is
  // discarded and identity stays exactly as sent.
  std::string copy = identity;
  return libcommunicator::validate_identity(copy);
}

std::string body_string(const BencEntity& root, std::string_view key) {
  const BencEntity* entry = root.Find(key);
  // A missing key or a non-bytes value gives an empty string, which every caller treats as
  // invalid.
  return entry && entry->IsBytes() ? std::string(entry->GetView()) : std::string();
}

// "pppp.N_pppp.N": a poll position per 16-bit prefix (hex).
std::map<std::string, uint64_t> parse_marker(std::string_view marker) {
  std::map<std::string, uint64_t> positions;
  // Entries past the 64th are never read. A malformed entry is skipped and does not stop parsing.
  while (!marker.empty() && positions.size() < max_marker_entries) {
    const auto end = marker.find('_');
    const std::string_view entry = marker.substr(0, end);
    marker = end == std::string_view::npos ? std::string_view() : marker.substr(end + 1);
    const auto dot = entry.find('.');
    // Requires four characters, a dot and at most 20 more. For example, "00ff.12_abcd.3" gives
    // {"00ff": 12, "abcd": 3}.
    if (dot != 4 || entry.size() > 4 + 1 + 20) continue;
    const std::string prefix(entry.substr(0, 4));
    if (!libcommunicator::from_hex(prefix)) continue;
    uint64_t value = 0;
    // At least one digit is required, and a single non-digit voids the entry. value is still
    // accumulated but then thrown away.
    bool digits = entry.size() > 5;
    for (char c : entry.substr(5)) {
      digits = digits && c >= '0' && c <= '9';
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) positions[prefix] = value;
  }
  return positions;
}

std::string print_marker(const std::map<std::string, uint64_t>& positions) {
  std::string marker;
  // std::map iterates in key order, so the printed marker lists prefixes sorted and parse_marker
  // reads it back unchanged.
  for (const auto& [prefix, value] : positions) {
    if (!marker.empty()) marker.push_back('_');
    marker += prefix + "." + std::to_string(value);
  }
  return marker;
}

}  // namespace

code_channel file_code_channel(const std::string& path) {
  return [path](const std::string& identity, const std::string& code) {
    // The file is opened per code in append mode, so each code adds one line. It is created with
    // mode 0600 when missing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the code file " + path);
    const std::string line = identity + " " + code + "\n";
    // A short write counts as a failure. The exception then leaves signup after the code record is
    // already stored, and handle turns it into a 500.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write the code file " + path);
  };
}

code_channel stdout_code_channel() {
  return [](const std::string& identity, const std::string& code) {
    std::printf("verification code for %s: %s\n", identity.c_str(), code.c_str());
    // Flushing makes each code visible at once even when stdout is a pipe or file.
    std::fflush(stdout);
  };
}

rate_limiter::rate_limiter(double rate, double burst, libcommunicator::monotonic_clock clock)
    : rate_(rate), burst_(burst), clock_(std::move(clock)) {}

bool rate_limiter::allow(const std::string& client) {
  // A non-positive rate disables limiting without taking the lock.
  if (rate_ <= 0) return true;
  std::lock_guard guard(lock_);
  const uint64_t now = clock_();
  // Full buckets carry no information: forget them now and then.
  if (buckets_.size() > 100000) {
    std::erase_if(buckets_, [&](const auto& entry) {
      return entry.second.tokens +
                 rate_ * static_cast<double>(now - entry.second.updated) / libcommunicator::ticks_per_second >=
             burst_;
    });
  }
  // A new client starts with a full bucket of burst tokens.
  auto [it, fresh] = buckets_.try_emplace(client, bucket{burst_, now});
  bucket& b = it->second;
  // Refill is proportional to the elapsed ticks and capped at burst. For example, at rate 20, half
  // a second adds 10 tokens.
  b.tokens =
      std::min(burst_, b.tokens + rate_ * static_cast<double>(now - b.updated) / libcommunicator::ticks_per_second);
  b.updated = now;
  // Each request costs one token, and fewer than one refuses without going negative. updated
  // advances even on refusal, so the refill is not counted twice.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// An empty wall clock falls back to system_seconds. Both limiters share the ticks clock, and
// random_ is used exactly as given.
registrar::registrar(server::store& store, const std::array<uint8_t, 32>& authority_seed, code_channel channel,
                     registrar_options options, libcommunicator::monotonic_clock ticks,
                     libcommunicator::wall_clock wall_seconds, libcommunicator::random_source random)
    : store_(store),
      channel_(std::move(channel)),
      options_(options),
      wall_seconds_(wall_seconds ? std::move(wall_seconds) : libcommunicator::system_seconds),
      random_(std::move(random)),
      lookups_(options.lookup_rate, options.lookup_burst, ticks),
      signups_(options.signup_rate, options.signup_burst, ticks) {
  // The authority key pair is derived once here, so the caller may wipe its seed after
  // construction.
  crypto_sign_seed_keypair(authority_public_.data(), authority_secret_.data(), authority_seed.data());
  store_.create_table(users_table);
  store_.create_table(codes_table);
  store_.create_table(invites_table);
}

registrar::~registrar() { sodium_memzero(authority_secret_.data(), authority_secret_.size()); }

// Keys the user by the 20-byte digest of the identity, which find's bit prefixes search. A later
// put for the same identity replaces the stored key.
void registrar::add_user(const std::string& normalised_identity, const public_key_t& key) {
  const auto digest = libcommunicator::sha1_of(normalised_identity);
  store_.put(users_table, std::string(digest.begin(), digest.end()), std::string(key.begin(), key.end()));
}

server::http_response registrar::handle(const server::http_request& request) {
  const std::string_view path = server::target_path(request.target);
  // Only the last path segment counts, so "/x/y/find" dispatches to find. Without a '/', rfind
  // gives npos and npos+1 is 0, which keeps the whole path.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  try {
    if (request.method == "GET" && name == "find") {
      if (!lookups_.allow(request.client_address)) return {429, "application/octet-stream", answer(status_bad)};
      return {200, "application/octet-stream", find(request)};
    }
    if (request.method == "POST" && (name == "signup" || name == "auth")) {
      if (!signups_.allow(request.client_address)) return {429, "application/octet-stream", answer(status_bad)};
      return {200, "application/octet-stream", name == "signup" ? signup(request) : auth(request)};
    }
    if (name == "invite" && request.method == "POST") return {200, "application/octet-stream", post_invite(request)};
    if (name == "invite" && request.method == "GET") {
      if (!lookups_.allow(request.client_address)) return {429, "application/octet-stream", answer(status_bad)};
      return {200, "application/octet-stream", poll_invites(request)};
    }
    return {404, "application/octet-stream", answer(status_bad)};
  } catch (const std::exception& e) {
    tsy::log("registrar: %s failed: %s", std::string(name).c_str(), e.what());
    return {500, "application/octet-stream", answer(status_bad)};
  }
}

std::string registrar::find(const server::http_request& request) {
  const auto query = server::target_query(request.target);
  const auto user = query.find("user");
  // user is '0'/'1' text naming a digest prefix of 8 to 160 bits.
  if (user == query.end() || user->second.size() < min_lookup_bits || user->second.size() > digest_bit_count)
    return answer(status_bad);
  const auto low = bits_to_bytes(user->second, digest_size);
  if (!low) return answer(status_bad);
  const std::string high = bit_prefix_end(*low, user->second.size());
  // One row more than the limit is fetched so an over-broad prefix is detected and refused instead
  // of silently truncated.
  const auto rows = store_.range(users_table, *low, high, options_.max_lookup_results + 1);
  if (rows.size() > options_.max_lookup_results) return answer(status_refused);
  BencEntity root;
  root.MakeEmptyDict();
  BencEntity* results = root.InsertEmptyDict("results");
  for (const auto& [digest, key] : rows) {
    // Rows whose value is not a 32-byte key are left out. Results map a hex digest to a hex key.
    if (key.size() != 32) continue;
    results->InsertBytes(libcommunicator::lower_hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()),
                         libcommunicator::lower_hex(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  return encode(root, status_done);
}

std::string registrar::code_digest(const std::string& identity, const std::string& code, const std::string& salt) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  // The size()+1 includes the terminating NUL as a separator, so an identity and code pair cannot
  // collide with a longer identity and a shorter code.
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(identity.c_str()), identity.size() + 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(code.data()), code.size());
  crypto_hash_sha256_final(&state, digest.data());
  return std::string(digest.begin(), digest.end());
}

std::string registrar::signup(const server::http_request& request) {
  const auto body = decode_body(request.body);
  if (!body) return answer(status_bad);
  const std::string identity = body_string(*body, "id");
  if (!valid_identity(identity)) return answer(status_refused);
  std::string code;
  // Bytes 250 to 255 are discarded because 250 is 25×10, which keeps every digit equally likely.
  while (code.size() < code_digits) {
    uint8_t byte = 0;
    random_(&byte, 1);
    if (byte < 250) code.push_back(static_cast<char>('0' + byte % 10));
  }
  std::string salt(code_salt_size, '\0');
  random_(reinterpret_cast<uint8_t*>(salt.data()), salt.size());
  BencEntity record;
  record.MakeEmptyDict();
  record.InsertInt("attempts", 0);
  record.InsertBytes("digest", code_digest(identity, code, salt));
  // The expiry is absolute wall-clock seconds, compared against wall_seconds_() in auth.
  record.InsertInt64("expires", wall_seconds_() + options_.code_lifetime_seconds);
  record.InsertBytes("salt", salt);
  // A new sign-up replaces any earlier code of the identity.
  store_.put(codes_table, identity, libcommunicator::EncodeToString(record));
  // The code is stored before it is sent, then wiped from memory. Only its salted digest remains.
  channel_(identity, code);
  sodium_memzero(code.data(), code.size());
  return answer(status_done);
}

std::string registrar::auth(const server::http_request& request) {
  const auto body = decode_body(request.body);
  if (!body) return answer(status_bad);
  const std::string identity = body_string(*body, "id");
  const std::string key_bytes = body_string(*body, "pubkey");
  const std::string token = body_string(*body, "token");
  // Bad fields here are answered as refused (0), not bad (-1).
  if (!valid_identity(identity) || key_bytes.size() != 32 || token.empty()) return answer(status_refused);
  bool accepted = false;
  // The read, compare and attempt update run in one store transaction so concurrent auth requests
  // cannot both spend the same attempt.
  store_.transaction([&] {
    const auto stored = store_.get(codes_table, identity);
    if (!stored) return;
    BencEntity record;
    const auto* begin = reinterpret_cast<const uint8_t*>(stored->data());
    // A record that cannot be decoded is erased, refusing the request.
    if (!libcommunicator::Decode(begin, record, begin + stored->size()) || !record.IsDict()) {
      store_.erase(codes_table, identity);
      return;
    }
    // A missing attempts field defaults to the limit, and a missing expires to 0. Either way the
    // record counts as used up and is erased.
    const int attempts = record.FindInt("attempts", options_.code_attempts);
    if (record.FindInt64("expires", 0) < wall_seconds_() || attempts >= options_.code_attempts) {
      store_.erase(codes_table, identity);
      return;
    }
    const std::string expected = body_string(record, "digest");
    const std::string offered = code_digest(identity, token, body_string(record, "salt"));
    // The sizes are compared first, then the digests with sodium_memcmp, whose time does not
    // depend on where they differ.
    if (expected.size() == offered.size() && sodium_memcmp(expected.data(), offered.data(), expected.size()) == 0) {
      store_.erase(codes_table, identity);
      accepted = true;
      return;
    }
    // With code_attempts 5, wrong tries at attempts 0 through 3 store 1 through 4. The fifth wrong
    // try, at attempts 4, erases the code.
    if (attempts + 1 >= options_.code_attempts) {
      store_.erase(codes_table, identity);
      return;
    }
    record.Find("attempts")->SetInt(attempts + 1);
    store_.put(codes_table, identity, libcommunicator::EncodeToString(record));
  });
  // The user and certificate are written after the transaction, and only when the code matched.
  if (!accepted) return answer(status_refused);
  public_key_t key;
  std::memcpy(key.data(), key_bytes.data(), key.size());
  add_user(identity, key);
  BencEntity root;
  root.MakeEmptyDict();
  root.InsertBytes("certificate", certificate_for(identity, key));
  return encode(root, status_done);
}

std::string registrar::certificate_for(const std::string& identity, const public_key_t& key) {
  libcommunicator::certificate cert;
  cert.public_key = key;
  // The issuer field carries the current wall-clock seconds.
  cert.issuer = static_cast<uint64_t>(wall_seconds_());
  cert.id = identity;
  std::vector<uint8_t> bytes = libcommunicator::serialize_certificate(cert);
  if (bytes.empty()) throw std::runtime_error("identity too long for a certificate");
  // The Ed25519 signature covers the bytes from certificate_key_offset to the end and is written
  // in place at certificate_signature_offset. An empty serialisation means the identity did not
  // fit.
  crypto_sign_detached(bytes.data() + libcommunicator::certificate_signature_offset, nullptr,
                       bytes.data() + libcommunicator::certificate_key_offset,
                       bytes.size() - libcommunicator::certificate_key_offset, authority_secret_.data());
  return std::string(bytes.begin(), bytes.end());
}

std::string registrar::post_invite(const server::http_request& request) {
  const auto body = decode_body(request.body);
  if (!body) return answer(status_bad);
  const std::string contact = body_string(*body, "contact");
  const std::string to_key = body_string(*body, "toKey");
  // toKey must be exactly 8 bytes. contact must be non-empty and no longer than
  // max_invitation_size.
  if (to_key.size() != to_key_size || contact.empty() || contact.size() > options_.max_invitation_size)
    return answer(status_refused);
  const int64_t sequence = store_.increment(invite_sequence, 1);
  // The sequence is spliced in after the poll prefix. For example, toKey k0..k7 with sequence 5
  // gives k0 k1 00 00 00 00 00 00 00 05 k2..k7, so one prefix's invitations sort by sequence.
  const std::string key = to_key.substr(0, poll_prefix_size) + big_endian(static_cast<uint64_t>(sequence)) +
                          to_key.substr(poll_prefix_size);
  store_.put(invites_table, key, contact);
  return answer(status_done);
}

std::string registrar::poll_invites(const server::http_request& request) {
  const auto query = server::target_query(request.target);
  const auto user = query.find("user");
  if (user == query.end() || user->second.size() != poll_prefix_bits) return answer(status_bad);
  const auto prefix = bits_to_bytes(user->second, poll_prefix_size);
  if (!prefix) return answer(status_bad);
  const auto latest = query.find("latest");
  auto positions = parse_marker(latest == query.end() ? std::string_view() : std::string_view(latest->second));
  const std::string prefix_hex =
      libcommunicator::lower_hex(reinterpret_cast<const uint8_t*>(prefix->data()), prefix->size());
  // Marker keys are lowercase hex, matching lower_hex here. An absent prefix starts from position
  // 0.
  uint64_t position = positions.count(prefix_hex) ? positions[prefix_hex] : 0;
  const std::string end = server::prefix_end(*prefix);
  // The range begins just after the last seen sequence and returns at most invite_page rows of
  // this prefix.
  const auto rows = store_.range(invites_table, *prefix + big_endian(position + 1), end, options_.invite_page);
  BencEntity root;
  root.MakeEmptyDict();
  BencEntity* results = root.InsertEmptyList("results");
  for (const auto& [key, blob] : rows) {
    results->AppendBytes(libcommunicator::lower_hex(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
    // position advances to the sequence of the last returned row. With no rows it stays, and count
    // reports what is still waiting.
    position = read_big_endian(std::string_view(key).substr(invite_key_sequence_offset, sequence_size));
  }
  const int64_t more = store_.count(invites_table, *prefix + big_endian(position + 1), end);
  // An existing prefix is always updated. A new one is added only while the marker has fewer than
  // 64 entries.
  if (positions.count(prefix_hex) || positions.size() < max_marker_entries) positions[prefix_hex] = position;
  root.InsertBytes("count", std::to_string(more));
  root.InsertBytes("latest", print_marker(positions));
  return encode(root, status_done);
}

std::array<uint8_t, 32> read_authority_seed(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  in >> text;
  // Only the first whitespace-separated token is read. A file that cannot be opened fails without
  // reaching EOF and throws here.
  if (!in && !in.eof()) throw std::runtime_error("cannot read the authority key file " + path);
  auto bytes = libcommunicator::from_hex(text);
  // The hex text and the decoded bytes are both wiped once copied, leaving only the returned
  // array.
  sodium_memzero(text.data(), text.size());
  if (!bytes || bytes->size() != 32)
    throw std::runtime_error("the authority key file " + path + " must hold 64 hex digits");
  std::array<uint8_t, 32> seed;
  std::memcpy(seed.data(), bytes->data(), seed.size());
  sodium_memzero(bytes->data(), bytes->size());
  return seed;
}

std::array<uint8_t, 32> write_authority_seed(const std::string& path) {
  std::array<uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  // O_EXCL refuses an existing path, so an authority key is never overwritten. The file is created
  // with mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + " (it must not exist yet)");
  // Writes lowercase hex and a newline, the format read_authority_seed reads back.
  const std::string text = libcommunicator::lower_hex(seed.data(), seed.size()) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
  std::array<uint8_t, 32> public_key;
  std::array<uint8_t, 64> secret;
  // Returns only the public half. The derived secret and the seed are wiped before returning.
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(seed.data(), seed.size());
  return public_key;
}

}  // namespace tsy::registrar
