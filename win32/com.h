// The COM and Win32 vocabulary the service object is written in, and no more.
//
// Result codes: HRESULT with the values callers compare against (S_OK, S_FALSE, E_FAIL,
// E_OUTOFMEMORY and the few failures of QueryInterface, the class factory and Invoke).
//
// Strings: BSTR is a wide string (wchar_t, 32 bits here) allocated with a 32-bit byte
// length in front of its first character and a terminating zero after the last one;
// a null BSTR is an empty string. Allocate with SysAllocString / SysAllocStringLen,
// release with SysFreeString. bstr_ptr owns one.
//
// Code pages: CP_ACP (the system's ANSI code page), CP_THREAD_ACP (the calling thread's)
// and CP_UTF8 all name the multibyte encoding of this system's locale, which is UTF-8.
// Narrow to wide replaces a malformed sequence with U+FFFD; wide to narrow replaces a
// character that has no encoding (surrogates, values past U+10FFFF) with '?', as the
// Windows converters do with their defaults.
//
// Objects: IUnknown with QueryInterface, AddRef and Release in the first three vtable
// slots; IDispatch adds GetTypeInfoCount, GetTypeInfo, GetIDsOfNames and Invoke (the
// seven slots every dual interface starts with). VARIANT holds the argument types the
// service's interface uses: 16- and 32-bit integers, BSTR, and pointers to them (VT_BYREF).
// IClassFactory creates instances; the module lock counts live objects and factory locks
// so that DllCanUnloadNow can answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace win32 {

using HRESULT = int32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using BOOL = int;
using LCID = uint32_t;
using DISPID = int32_t;
using VARTYPE = uint16_t;
using OLECHAR = wchar_t;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr DISPID DISPID_UNKNOWN = -1;

// ---- GUIDs ----

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;

// ---- BSTR ----

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);  // text may be null: zeros
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);      // characters, 0 for null
UINT SysStringByteLen(BSTR text);  // bytes, 0 for null

struct bstr_deleter {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};
using bstr_ptr = std::unique_ptr<OLECHAR, bstr_deleter>;

// ---- code pages ----

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

std::wstring narrow_to_wide(std::string_view text, UINT code_page = CP_ACP);
std::string wide_to_narrow(std::wstring_view text, UINT code_page = CP_ACP);

// A BSTR's text as a narrow string (a null BSTR gives "").
std::string bstr_to_narrow(const BSTR text, UINT code_page = CP_ACP);
// A new BSTR holding the narrow text; null when the allocation failed.
BSTR narrow_to_bstr(std::string_view text, UINT code_page = CP_THREAD_ACP);

// ---- VARIANT and DISPPARAMS ----

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BSTR bstrVal;
    SHORT* piVal;
    USHORT* puiVal;
    LONG* plVal;
    ULONG* pulVal;
    INT* pintVal;
    BSTR* pbstrVal;
  };
  VARIANT() : lVal(0) {}
};

void VariantInit(VARIANT* value);
// Frees an owned BSTR (not a by-reference one) and empties the variant.
HRESULT VariantClear(VARIANT* value);

struct DISPPARAMS {
  VARIANT* rgvarg;  // arguments in reverse order: the last parameter first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO;
struct ITypeInfo;

constexpr uint16_t DISPATCH_METHOD = 1;

// ---- interfaces ----

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* bad_argument) = 0;

 protected:
  ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// ---- a counted object of one interface ----

// IUnknown for a heap object of one interface: QueryInterface answers IUnknown and `iid`,
// the count starts at 1 for the creator, and the last Release deletes the object as
// Derived (which befriends this class when its destructor is private).
template <typename Derived, typename Interface>
class counted_object : public Interface {
 public:
  explicit counted_object(const IID& iid) : iid_(iid) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid_) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ~counted_object() = default;
  const IID& iid() const { return iid_; }

 private:
  const IID iid_;
  std::atomic<ULONG> references_{1};
};

// ---- the module lock ----

void module_lock();
void module_unlock();
LONG module_lock_count();

// ---- a class factory for one class ----

// T provides `static HRESULT create_instance(REFIID, void**)`. The factory object is
// static and not counted: AddRef and Release only report a count.
template <typename T>
class class_factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return T::create_instance(riid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      module_lock();
    else
      module_unlock();
    return S_OK;
  }
};

}  // namespace win32
