// The presence documents in NOTIFY bodies from the communicator, read with expat: every
// "impp:presence" element gives one {key, status} pair from the last "impp:contact" and
// "impp:basic" texts before its end. No namespace processing: element names are matched
// as written, prefix included. A document that is not well-formed gives the pairs
// completed before the error.
#pragma once

#include "useragent/client_callbacks.h"

#include <string>
#include <string_view>
#include <vector>

namespace tsycore {

class CCBaseMessageHandler {
 public:
  virtual ~CCBaseMessageHandler() = default;
};

class CClientNotifyHandler : public CCBaseMessageHandler {
 public:
  explicit CClientNotifyHandler(IClientNotify* notifier) : notifier_(notifier) {}

  // Parses one NOTIFY body and hands the pairs, even none, to PresenceReceived.
  void PresenceDocument(std::string_view body);

  static std::vector<presence_entry> Parse(std::string_view body);

  // The key in a contact text: between the first ':' and the first '@' ("sip:KEY@host"
  // gives KEY, a bare key gives itself); a text with either at its start is kept whole.
  static std::string ContactKey(std::string_view contact);

 private:
  IClientNotify* notifier_;
};

}  // namespace tsycore
