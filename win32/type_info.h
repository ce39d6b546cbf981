// Type information for a dispatch interface, made from the dispatch table that answers
// its calls (win32/dispatch_table.h), so that what a scripting host lists is what Invoke
// takes: one function per table entry, its DISPID, its name, the variant type of every
// argument and of the result.
//
// Only what a host needs to list and call the methods is here: GetTypeAttr (the
// interface's IID and its number of functions), GetFuncDesc, GetNames (the function's
// name; parameter names are not kept), GetIDsOfNames, Invoke (through the table) and
// GetDocumentation (names only). Everything else answers E_NOTIMPL.
//
// A function's description is the dispatch view of the method: cParams counts the
// arguments a caller passes (an "out, retval" parameter is the result instead), each
// argument's type is the VARIANT type to pass (a pointer parameter is VT_BYREF with its
// target's type; its direction is not recorded), and the result is VT_VOID when the
// method has no retval. The HRESULT is the return of Invoke.
#pragma once

#include "win32/com.h"
#include "win32/dispatch_table.h"

#include <functional>
#include <vector>

namespace win32 {

extern const IID IID_ITypeInfo;

using MEMBERID = DISPID;
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);

enum TYPEKIND : int32_t { TKIND_DISPATCH = 4 };
enum FUNCKIND : int32_t { FUNC_DISPATCH = 4 };
enum INVOKEKIND : int32_t { INVOKE_FUNC = 1 };

constexpr uint16_t TYPEFLAG_FDUAL = 0x40;
constexpr uint16_t TYPEFLAG_FDISPATCHABLE = 0x1000;

struct TYPEDESC {
  VARTYPE vt = VT_EMPTY;
};

struct ELEMDESC {
  TYPEDESC tdesc;
};

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  TYPEKIND typekind;
  uint16_t cFuncs;
  uint16_t cVars;
  uint16_t wTypeFlags;
};

struct FUNCDESC {
  MEMBERID memid;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  SHORT cParams;
  SHORT cParamsOpt;
  ELEMDESC* lprgelemdescParam;  // cParams of them
  ELEMDESC elemdescFunc;        // the result
};

struct ITypeInfo : IUnknown {
  virtual HRESULT GetTypeAttr(TYPEATTR** attributes) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** description) = 0;
  // The member's name first; `count` gives how many were written.
  virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT max_names, UINT* count) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  // `instance` is the interface pointer that the type information describes.
  virtual HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* bad_argument) = 0;
  // MEMBERID_NIL names the interface. Any pointer may be null.
  virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* documentation, DWORD* help_context,
                                   BSTR* help_file) = 0;
  virtual HRESULT GetContainingTypeLib(void** library, UINT* index) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attributes) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* description) = 0;

 protected:
  ~ITypeInfo() = default;
};

// A dispatch interface as its type information shows it.
struct dispatch_description {
  struct member {
    DISPID id;
    const wchar_t* name;
    dispatch_signature signature;
  };
  IID iid;
  const wchar_t* name;
  bool dual;
  std::vector<member> members;
  // Invoke on an instance (the interface pointer) through the table.
  std::function<HRESULT(void* instance, DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result)> invoke;
};

// A new reference to type information over `description`, which outlives it.
HRESULT create_type_info(const dispatch_description& description, ITypeInfo** info);

// The description of interface I implemented by T through `table`.
template <typename I, typename T, size_t N>
dispatch_description describe_dispatch(const dispatch_entry<T> (&table)[N], const IID& iid, const wchar_t* name,
                                       bool dual) {
  dispatch_description d{iid, name, dual, {}, {}};
  for (const auto& entry : table) d.members.push_back({entry.id, entry.name, entry.method->signature});
  d.invoke = [&table](void* instance, DISPID id, uint16_t flags, DISPPARAMS* params, VARIANT* result) {
    if (!instance) return E_POINTER;
    T& object = static_cast<T&>(*static_cast<I*>(instance));
    return dispatch_invoke(table, object, id, IID_NULL, flags, params, result);
  };
  return d;
}

}  // namespace win32
