/*
 * Implements the BSTR allocator, UTF-8 conversion between narrow and wide text, VARIANT clearing
 * and the module lock counter. A BSTR is one malloc'd block: its first four bytes hold the byte
 * length, and the pointer handed out is the first character. Freeing and length queries therefore
 * step back over that prefix. The conversions use UTF-8 whatever code page is passed.
 */
#include "win32/com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace win32 {

const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// A BSTR block: the 32-bit byte length, then the characters, then a zero character.
constexpr size_t length_prefix_size = sizeof(uint32_t);
// With 4-byte OLECHAR this allows 1073741821 characters, whose byte length still fits the 32-bit
// prefix, with the terminator allocated on top.
constexpr size_t max_characters = (UINT32_MAX - length_prefix_size) / sizeof(OLECHAR) - 1;

// Valid only for pointers returned by SysAllocStringLen, which point just past the prefix.
uint8_t* block_of(BSTR text) { return reinterpret_cast<uint8_t*>(text) - length_prefix_size; }

constexpr char32_t replacement_character = 0xFFFD;

bool encodable(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > max_characters) return nullptr;
  // The prefix keeps the characters aligned: OLECHAR is 4 bytes here.
  static_assert(length_prefix_size % alignof(OLECHAR) == 0);
  // For length 3 this is 4 + 4 * 4 = 20 bytes, and the prefix records 12: the terminator is
  // allocated but not counted.
  const size_t bytes = length_prefix_size + (size_t(length) + 1) * sizeof(OLECHAR);
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  if (!block) return nullptr;
  const uint32_t byte_length = length * sizeof(OLECHAR);
  std::memcpy(block, &byte_length, length_prefix_size);
  auto* characters = reinterpret_cast<OLECHAR*>(block + length_prefix_size);
  // A null text gives a zeroed string of the requested length.
  if (text)
    std::memcpy(characters, text, size_t(length) * sizeof(OLECHAR));
  else
    std::memset(characters, 0, size_t(length) * sizeof(OLECHAR));
  characters[length] = 0;
  return characters;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  // The length comes from the first zero character, so text must be terminated.
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(block_of(text));
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  uint32_t byte_length;
  std::memcpy(&byte_length, block_of(text), length_prefix_size);
  return byte_length;
}

// Derived from the stored byte count, so embedded zero characters are counted and a null BSTR
// gives 0.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

// The code page is ignored. For E2 82 AC, the lead gives c = 2 and the two continuation bytes make
// it 0x20AC. Then taken is 3 and the character is kept.
std::wstring narrow_to_wide(std::string_view text, UINT) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t extra;
    char32_t c;
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      c = lead & 0x07;
    } else {
      out.push_back(static_cast<wchar_t>(replacement_character));
      ++i;
      continue;
    }
    size_t taken = 1;
    // A non-continuation byte or the end of text stops early. That byte is not consumed, so E2 41
    // gives U+FFFD, then 'A'.
    while (taken <= extra && i + taken < text.size() && (static_cast<uint8_t>(text[i + taken]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<uint8_t>(text[i + taken]) & 0x3F);
      ++taken;
    }
    // C0 80 decodes to 0, below smallest[1], so both bytes become one U+FFFD.
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // A short sequence, an overlong form or a value without an encoding is one
    // replacement character for the bytes read so far.
    if (taken != extra + 1 || c < smallest[extra] || !encodable(c))
      out.push_back(static_cast<wchar_t>(replacement_character));
    else
      out.push_back(static_cast<wchar_t>(c));
    i += taken;
  }
  return out;
}

// The code page is ignored and output is UTF-8: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3
// A9.
std::string wide_to_narrow(std::wstring_view text, UINT) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    const auto c = static_cast<char32_t>(w);
    if (!encodable(c)) {
      out.push_back('?');
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string bstr_to_narrow(const BSTR text, UINT code_page) {
  if (!text) return {};
  // The length comes from the prefix, not the terminator, so embedded zeros survive.
  return wide_to_narrow(std::wstring_view(text, SysStringLen(text)), code_page);
}

BSTR narrow_to_bstr(std::string_view text, UINT code_page) {
  const std::wstring wide = narrow_to_wide(text, code_page);
  // Checked before the cast to UINT, so an oversized result gives null rather than a truncated
  // length.
  if (wide.size() > max_characters) return nullptr;
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

void VariantInit(VARIANT* value) {
  value->vt = VT_EMPTY;
  value->lVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_POINTER;
  // Only a plain VT_BSTR is freed; VT_BSTR | VT_BYREF compares unequal and its string is left
  // alone.
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  VariantInit(value);
  return S_OK;
}

namespace {
// Atomic, so counts from different threads are not lost.
std::atomic<LONG> module_locks{0};
}

void module_lock() { ++module_locks; }
void module_unlock() { --module_locks; }
LONG module_lock_count() { return module_locks.load(); }

}  // namespace win32
