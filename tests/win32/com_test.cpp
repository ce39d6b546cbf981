// The COM stand-ins: BSTR allocation, code-page conversions, late binding through a
// dispatch table, and the class factory with the module lock.
#include "win32/com.h"
#include "win32/dispatch_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

using namespace win32;

TEST(Bstr, KeepsLengthEmbeddedZerosAndATerminator) {
  const wchar_t text[] = {L'a', 0, L'b'};
  // The length is explicit, so the embedded zero at index 1 is copied like any other character
  // instead of ending the string.
  bstr_ptr value(SysAllocStringLen(text, 3));
  ASSERT_TRUE(value);
  EXPECT_EQ(SysStringLen(value.get()), 3u);
  EXPECT_EQ(SysStringByteLen(value.get()), 3u * sizeof(OLECHAR));
  EXPECT_EQ(value.get()[1], 0);
  EXPECT_EQ(value.get()[2], L'b');
  // A terminator is stored one past the counted length, at index 3, even though the length prefix
  // says 3.
  EXPECT_EQ(value.get()[3], 0);
}

TEST(Bstr, NullIsTheEmptyString) {
  // A null BSTR counts as an empty string everywhere: its length is 0, freeing it does nothing and
  // it converts to an empty narrow string.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(bstr_to_narrow(nullptr), "");
  // With a null source but a nonzero length, the allocation succeeds with two zero characters and
  // still reports a length of 2.
  bstr_ptr zeros(SysAllocStringLen(nullptr, 2));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros.get()[0], 0);
  EXPECT_EQ(SysStringLen(zeros.get()), 2u);
}

TEST(Bstr, AnImpossibleLengthFailsInsteadOfWrapping) {
  // Both lengths are too large to allocate; null is expected because the size computation must
  // fail rather than wrap to a small buffer.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);
}

// One UTF-8 decoding case: name becomes the test's suffix, narrow is the input and wide is the
// expected result.
struct conversion_case {
  const char* name;
  std::string narrow;
  std::wstring wide;
};

class NarrowToWide : public ::testing::TestWithParam<conversion_case> {};

// Each instantiated case compares narrow_to_wide's output with its expected wide string.
TEST_P(NarrowToWide, Converts) { EXPECT_EQ(narrow_to_wide(GetParam().narrow), GetParam().wide); }

INSTANTIATE_TEST_SUITE_P(
    Utf8, NarrowToWide,
    ::testing::Values(conversion_case{"ascii", "hello", L"hello"},
                      conversion_case{"two_bytes", "caf\xC3\xA9", L"caf\u00E9"},
                      conversion_case{"three_bytes", "\xE2\x82\xAC", L"\u20AC"},
                      conversion_case{"four_bytes", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
                      conversion_case{"stray_continuation", "a\x80z", L"a\uFFFDz"},
                      conversion_case{"cut_sequence", "a\xE2\x82", L"a\uFFFD"},
                      conversion_case{"cut_then_ascii", "\xE2\x82z", L"\uFFFDz"},
                      conversion_case{"overlong_slash", "\xC0\xAF", L"\uFFFD"},
                      conversion_case{"encoded_surrogate", "\xED\xA0\x80", L"\uFFFD"},
                      conversion_case{"past_unicode", "\xF4\x90\x80\x80", L"\uFFFD"},
                      conversion_case{"invalid_lead", "\xFF", L"\uFFFD"},
                      conversion_case{"embedded_zero", std::string("a\0b", 3), std::wstring(L"a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WideToNarrow, EncodesAndReplacesWhatHasNoEncoding) {
  EXPECT_EQ(wide_to_narrow(L"caf\u00E9 \u20AC"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(wide_to_narrow(std::wstring(1, wchar_t(0x1F600))), "\xF0\x9F\x98\x80");
  // A lone surrogate and a value above the Unicode range cannot be encoded in UTF-8 and become a
  // single '?'.
  EXPECT_EQ(wide_to_narrow(std::wstring(1, wchar_t(0xD800))), "?");
  EXPECT_EQ(wide_to_narrow(std::wstring(1, wchar_t(0x110000))), "?");
}

TEST(Conversions, BstrRoundTripKeepsTheText) {
  const std::string text = "gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80";
  bstr_ptr value(narrow_to_bstr(text));
  ASSERT_TRUE(value);
  // 11 counts g, r, ü, ß, a space, d, i, c, h, a space and the emoji, one unit each.
  EXPECT_EQ(SysStringLen(value.get()), 11u);
  EXPECT_EQ(bstr_to_narrow(value.get()), text);
}

// A small dual object for late binding.
class calculator {
 public:
  // sum is the last pointer parameter; the table entry below marks it as the return value, so
  // late-bound callers get it in the result VARIANT.
  HRESULT Add(SHORT a, LONG b, LONG* sum) {
    *sum = a + b;
    return S_OK;
  }
  // copy is not marked as the return value, so a late-bound caller gets the new BSTR back through
  // a by-reference argument.
  HRESULT Echo(BSTR text, BSTR* copy) {
    *copy = SysAllocStringLen(text, SysStringLen(text));
    return S_OK;
  }
  // Takes its string through a pointer, so dispatch must supply a BSTR* whether the caller passes
  // the string by reference or by value.
  HRESULT Name(BSTR* in, ULONG flag) {
    last = bstr_to_narrow(*in) + "/" + std::to_string(flag);
    return S_OK;
  }
  // Returns S_FALSE so the tests can tell that a method's own HRESULT is handed back unchanged.
  HRESULT Fail(USHORT) { return S_FALSE; }
  std::string last;
};

// The ids are 1, 2, 4 and 5; id 3 is left out so it can serve as an id that no member has.
const win32::dispatch_entry<calculator> calculator_table[] = {
    {1, L"Add", &win32::invoke_method<&calculator::Add, true>},
    {2, L"Echo", &win32::invoke_method<&calculator::Echo>},
    {4, L"Name", &win32::invoke_method<&calculator::Name>},
    {5, L"Fail", &win32::invoke_method<&calculator::Fail>},
};

TEST(DispatchTable, NamesAnswerTheirIdsWithoutRegardToCase) {
  struct {
    const wchar_t* name;
    DISPID id;
    HRESULT result;
  } cases[] = {{L"Add", 1, S_OK}, {L"ECHO", 2, S_OK}, {L"name", 4, S_OK}, {L"Missing", DISPID_UNKNOWN, DISP_E_UNKNOWNNAME}};
  for (const auto& c : cases) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    // Starting from 99 shows that a failed lookup still writes DISPID_UNKNOWN rather than leaving
    // the slot unchanged.
    DISPID id = 99;
    EXPECT_EQ(win32::dispatch_ids_of_names(calculator_table, IID_NULL, names, 1, &id), c.result) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
  LPOLESTR two[] = {const_cast<LPOLESTR>(L"Add"), const_cast<LPOLESTR>(L"a")};
  DISPID ids[2];
  // The second name is not found, so its slot gets DISPID_UNKNOWN and the call reports
  // DISP_E_UNKNOWNNAME, while the first slot still gets id 1.
  EXPECT_EQ(win32::dispatch_ids_of_names(calculator_table, IID_NULL, two, 2, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

TEST(DispatchTable, InvokeTakesArgumentsInReverseOrderAndFillsTheRetval) {
  calculator object;
  VARIANT args[2];
  // rgvarg holds the arguments last first, so args[1] is a = -3 and args[0] is b = 10; their sum,
  // 7, comes back as VT_I4.
  args[1].vt = VT_I2;  // first parameter
  args[1].iVal = -3;
  args[0].vt = VT_I4;
  args[0].lVal = 10;
  // Fields in order: argument array, named argument ids, argument count, named argument count.
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  ASSERT_EQ(win32::dispatch_invoke(calculator_table, object, 1, IID_NULL, DISPATCH_METHOD, &params, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 7);
}

TEST(DispatchTable, ByReferenceIntegersAndStringsAreRead) {
  calculator object;
  bstr_ptr text(narrow_to_bstr("alice"));
  BSTR slot = text.get();
  ULONG flag = 42;
  VARIANT args[2];
  // By-reference arguments are followed through their pointers: the string slot and flag 42 give
  // "alice/42".
  args[1].vt = VT_BSTR | VT_BYREF;
  args[1].pbstrVal = &slot;
  args[0].vt = VT_UI4 | VT_BYREF;
  args[0].pulVal = &flag;
  DISPPARAMS params{args, nullptr, 2, 0};
  ASSERT_EQ(win32::dispatch_invoke(calculator_table, object, 4, IID_NULL, DISPATCH_METHOD, &params, nullptr), S_OK);
  EXPECT_EQ(object.last, "alice/42");

  // A BSTR* parameter also takes a string by value.
  args[1].vt = VT_BSTR;
  args[1].bstrVal = text.get();
  // A VT_I2 value is also accepted for the ULONG parameter, so the same call gives "alice/7".
  args[0].vt = VT_I2;
  args[0].iVal = 7;
  ASSERT_EQ(win32::dispatch_invoke(calculator_table, object, 4, IID_NULL, DISPATCH_METHOD, &params, nullptr), S_OK);
  EXPECT_EQ(object.last, "alice/7");
}

TEST(DispatchTable, OutStringComesBackThroughTheReference) {
  calculator object;
  bstr_ptr text(narrow_to_bstr("bob"));
  BSTR out = nullptr;
  VARIANT args[2];
  args[1].vt = VT_BSTR;
  args[1].bstrVal = text.get();
  args[0].vt = VT_BSTR | VT_BYREF;
  args[0].pbstrVal = &out;
  DISPPARAMS params{args, nullptr, 2, 0};
  ASSERT_EQ(win32::dispatch_invoke(calculator_table, object, 2, IID_NULL, DISPATCH_METHOD, &params, nullptr), S_OK);
  // The caller owns the returned copy, so wrapping it here frees it when the test ends.
  bstr_ptr owned(out);
  EXPECT_EQ(bstr_to_narrow(out), "bob");
}

TEST(DispatchTable, RefusesWhatItCannotCall) {
  calculator object;
  VARIANT args[2];
  args[0].vt = VT_BSTR;
  args[0].bstrVal = nullptr;
  args[1].vt = VT_I2;
  // args[0] is a null BSTR and args[1] an I2, so the same array serves as one argument or as two.
  DISPPARAMS one{args, nullptr, 1, 0};
  DISPPARAMS two{args, nullptr, 2, 0};
  DISPID named = 0;
  DISPPARAMS with_names{args, &named, 1, 1};
  struct {
    const char* what;
    DISPID id;
    uint16_t flags;
    DISPPARAMS* params;
    HRESULT expected;
  } cases[] = {
      {"unknown id", 3, DISPATCH_METHOD, &one, DISP_E_MEMBERNOTFOUND},
      {"property get", 5, 2, &one, DISP_E_MEMBERNOTFOUND},
      {"too few arguments", 1, DISPATCH_METHOD, &one, DISP_E_BADPARAMCOUNT},
      {"no arguments at all", 5, DISPATCH_METHOD, nullptr, DISP_E_BADPARAMCOUNT},
      {"string for an integer", 5, DISPATCH_METHOD, &one, DISP_E_TYPEMISMATCH},
      {"integer for a string", 2, DISPATCH_METHOD, &two, DISP_E_TYPEMISMATCH},
      {"named arguments", 5, DISPATCH_METHOD, &with_names, DISP_E_NONAMEDARGS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(win32::dispatch_invoke(calculator_table, object, c.id, IID_NULL, c.flags, c.params, nullptr), c.expected)
        << c.what;
  // Any interface id other than IID_NULL is refused before the call is attempted.
  EXPECT_EQ(win32::dispatch_invoke(calculator_table, object, 5, IID_IUnknown, DISPATCH_METHOD, &one, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST(DispatchTable, AMethodsOwnResultIsPassedOn) {
  calculator object;
  VARIANT arg;
  arg.vt = VT_UI2;
  arg.uiVal = 1;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXPECT_EQ(win32::dispatch_invoke(calculator_table, object, 5, IID_NULL, DISPATCH_METHOD, &params, nullptr), S_FALSE);
}

// A counted object for the factory.
class counted final : public IUnknown {
 public:
  // Counts live instances across the whole process, so tests can check that every failed or
  // released object was destroyed.
  static inline std::atomic<int> alive{0};
  // The new object starts with one reference. QueryInterface adds a second on success, and the
  // Release drops the creation reference. On success the caller holds the only reference; on
  // failure the object is deleted at once.
  static HRESULT create_instance(REFIID riid, void** object) {
    auto* created = new counted;
    const HRESULT hr = created->QueryInterface(riid, object);
    created->Release();
    return hr;
  }
  // Each live object holds the module lock, so module_lock_count rises and falls with the number
  // of objects.
  counted() {
    ++alive;
    module_lock();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  // The object deletes itself when the count reaches zero; the destructor is private, so Release
  // is the only way to destroy it.
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~counted() {
    --alive;
    module_unlock();
  }
  std::atomic<ULONG> references_{1};
};

TEST(ClassFactory, CreatesCountedObjectsAndHoldsTheModule) {
  class_factory<counted> factory;
  // The count is read first because other code in the process may already hold locks; only changes
  // relative to it are checked.
  const LONG before = module_lock_count();
  void* object = nullptr;
  ASSERT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &object), S_OK);
  EXPECT_EQ(counted::alive, 1);
  EXPECT_EQ(module_lock_count(), before + 1);
  static_cast<IUnknown*>(object)->Release();
  EXPECT_EQ(counted::alive, 0);
  EXPECT_EQ(module_lock_count(), before);

  // The object is created but does not support IDispatch, so it is deleted at once: the out
  // pointer is null and no instance stays alive.
  EXPECT_EQ(factory.CreateInstance(nullptr, IID_IDispatch, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(counted::alive, 0);
  int outer_storage = 0;
  // Any non-null outer unknown is refused, because this factory does not support aggregation.
  EXPECT_EQ(factory.CreateInstance(reinterpret_cast<IUnknown*>(&outer_storage), IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

  // LockServer raises or lowers the same module lock count that live objects hold.
  factory.LockServer(1);
  EXPECT_EQ(module_lock_count(), before + 1);
  factory.LockServer(0);
  EXPECT_EQ(module_lock_count(), before);
  void* self = nullptr;
  EXPECT_EQ(factory.QueryInterface(IID_IClassFactory, &self), S_OK);
  EXPECT_EQ(self, static_cast<IClassFactory*>(&factory));
}

}  // namespace
