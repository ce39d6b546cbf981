/*
 * Turns a presence NOTIFY body into {key, status} pairs with an expat push parser whose three
 * callbacks share one accumulator. on_start records the element just opened, on_text stores text
 * under it as the contact key or the status, and the end of an impp:presence moves both into a new
 * entry. PresenceDocument parses the body and then forwards the list to the notifier, when one is
 * set.
 */
#include "useragent/presence_document.h"

#include <expat.h>

#include <algorithm>
#include <limits>

namespace tsycore {
namespace {

// What one document has given so far.
struct accumulator {
  std::vector<presence_entry> entries;
  std::string key;
  std::string status;
  std::string element;  // the most recently started element; not cleared at its end
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  static_cast<accumulator*>(data)->element = name;
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& a = *static_cast<accumulator*>(data);
  if (std::string_view(name) != "impp:presence") return;
  // The pair is moved out and both strings are cleared, so a later presence element without its
  // own contact or basic text gives empty strings rather than this one's.
  a.entries.push_back({std::move(a.key), std::move(a.status)});
  a.key.clear();
  a.status.clear();
}

// Each chunk replaces the previous one, as expat may split a text.
void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& a = *static_cast<accumulator*>(data);
  const std::string_view chunk(text, static_cast<size_t>(length));
  if (a.element == "impp:basic") {
    a.status = chunk;
  } else if (a.element == "impp:contact") {
    a.key = CClientNotifyHandler::ContactKey(chunk);
  }
}

}  // namespace

std::string CClientNotifyHandler::ContactKey(std::string_view contact) {
  const size_t colon = contact.find(':');
  const size_t at = contact.find('@');
  // A ':' or '@' at position 0 returns the text unchanged, e.g. "@host" stays "@host".
  if (colon == 0 || at == 0) return std::string(contact);
  const size_t start = colon == std::string_view::npos ? 0 : colon + 1;
  // With no '@', or with one before the colon, the result is everything after the colon, e.g.
  // "sip:alice" gives "alice".
  if (at == std::string_view::npos || at < start) return std::string(contact.substr(start));
  return std::string(contact.substr(start, at - start));
}

std::vector<presence_entry> CClientNotifyHandler::Parse(std::string_view body) {
  accumulator a;
  XML_Parser parser = XML_ParserCreate(nullptr);
  // A parser that cannot be created gives an empty list, as a document without presence elements
  // does.
  if (!parser) return {};
  XML_SetUserData(parser, &a);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  // XML_Parse takes an int length, so a longer body is cut to INT_MAX bytes; the single final call
  // parses the whole document at once.
  const size_t length = std::min<size_t>(body.size(), std::numeric_limits<int>::max());
  XML_Parse(parser, body.data(), static_cast<int>(length), XML_TRUE);
  XML_ParserFree(parser);
  return std::move(a.entries);
}

void CClientNotifyHandler::PresenceDocument(std::string_view body) {
  const auto entries = Parse(body);
  if (notifier_) notifier_->PresenceReceived(entries);
}

}  // namespace tsycore
