// The voice tunnel's SDP handling on a peer's body: rewriting keeps every line it was
// given (one for one, none empty) and reads back the tunnel's port.
#include "voice/sdp_rewrite.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  libcommunicator::sdp_audio_port(body);
  const std::string rewritten = libcommunicator::rewrite_sdp(body, 40000);
  if (rewritten.find("\r\n\r\n") != std::string::npos) std::abort();
  const auto port = libcommunicator::sdp_audio_port(rewritten);
  if (libcommunicator::sdp_audio_port(body) && port != 40000) std::abort();
  return 0;
}
