// Registration-server answers as the client reads them: status, lookup results, poll
// results with count and marker, and the certificate of a verification.
#include <cstdint>
#include <string>

#include "bencode/bencode.h"
#include "directory/digest.h"
#include "directory/server_messages.h"
#include "platform/log.h"
#include "storage/certificate.h"

using namespace libcommunicator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer silences logging once per process.
  static const bool quiet = [] {
    tsy::set_log_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  BencEntity answer;
  // The probes below read whatever response_status left in answer, whatever its result.
  response_status(std::string_view(reinterpret_cast<const char*>(data), size), answer);
  // "results" is tried as a dict here and as a list below, since lookup and poll answers use the
  // same key.
  if (const BencEntity* results = answer.FindDict("results")) {
    if (const BencEntity* found = results->Find("0123456789abcdef0123456789abcdef01234567"))
      (void)found->GetView();
  }
  if (const BencEntity* list = answer.FindList("results")) {
    for (size_t i = 0; i < list->Count(); ++i)
      if (const BencEntity* item = list->At(i); item && item->IsBytes()) (void)from_hex(item->GetView());
  }
  if (const BencEntity* count = answer.Find("count"); count && count->IsBytes())
    (void)BencParseInt(reinterpret_cast<const uint8_t*>(count->GetView().data()), count->GetView().size());
  size_t length = 0;
  // FindBytes sets length, which bounds the bytes parse_certificate reads.
  if (const uint8_t* cert = answer.FindBytes("certificate", &length)) (void)parse_certificate(cert, length);
  return 0;
}
