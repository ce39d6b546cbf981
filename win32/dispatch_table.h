// Late binding for a dual interface: a table of {DISPID, name, method} answers
// GetIDsOfNames (names compared without regard to case, as automation clients expect)
// and Invoke (arguments taken from DISPPARAMS in reverse order and converted to the
// method's parameter types; an "out, retval" last parameter comes back in the result).
//
// Parameter types understood: SHORT, USHORT, LONG, ULONG (and INT, UINT, which are the
// same types), BSTR, and pointers to each. An integer parameter takes any integer
// variant, by value or by reference; a BSTR takes VT_BSTR or VT_BSTR|VT_BYREF; a
// pointer parameter takes the matching VT_BYREF variant (a BSTR* also takes a VT_BSTR
// by value, whose slot it then points at).
//
// Each entry also carries the method's signature as a caller sees it through Invoke
// (the variant type of every argument, and of the result), so that type information
// is made from the same table that answers the calls.
#pragma once

#include "win32/com.h"

#include <array>
#include <cwctype>
#include <tuple>
#include <type_traits>
#include <utility>

namespace win32 {

constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);

constexpr VARTYPE VT_VOID = 24;

// What a caller passes through Invoke: the arguments in declaration order (an "out,
// retval" last parameter is not one of them) and what comes back in the result
// (VT_VOID when nothing does). A pointer parameter is VT_BYREF with its target's type.
struct dispatch_signature {
  UINT argument_count;
  const VARTYPE* argument_types;
  VARTYPE result_type;
};

// One bound method: its invoker and its signature.
template <typename T>
struct dispatch_binding {
  HRESULT (*invoke)(T& object, DISPPARAMS& params, VARIANT* result);
  dispatch_signature signature;
};

template <typename T>
struct dispatch_entry {
  DISPID id;
  const wchar_t* name;
  const dispatch_binding<T>* method;
};

namespace dispatch_detail {

template <typename M>
struct method_traits;
template <typename C, typename... Args>
struct method_traits<HRESULT (C::*)(Args...)> {
  using object = C;
  using arguments = std::tuple<Args...>;
  static constexpr size_t count = sizeof...(Args);
};

inline bool is_integer(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_BOOL: return true;
    default: return false;
  }
}

inline int64_t integer_of(const VARIANT& v) {
  const bool byref = v.vt & VT_BYREF;
  switch (v.vt & ~VT_BYREF) {
    case VT_I2:
    case VT_BOOL: return byref ? *v.piVal : v.iVal;
    case VT_UI2: return byref ? *v.puiVal : v.uiVal;
    case VT_I4:
    case VT_INT: return byref ? *v.plVal : v.lVal;
    default: return byref ? *v.pulVal : v.ulVal;
  }
}

template <typename P>
HRESULT from_variant(VARIANT& v, P& out) {
  if constexpr (std::is_same_v<P, BSTR>) {
    if (v.vt == VT_BSTR)
      out = v.bstrVal;
    else if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal)
      out = *v.pbstrVal;
    else
      return DISP_E_TYPEMISMATCH;
  } else if constexpr (std::is_same_v<P, BSTR*>) {
    if (v.vt == VT_BSTR)
      out = &v.bstrVal;
    else if (v.vt == (VT_BSTR | VT_BYREF))
      out = v.pbstrVal;
    else
      return DISP_E_TYPEMISMATCH;
  } else if constexpr (std::is_integral_v<P>) {
    if (!is_integer(v.vt & ~VT_BYREF)) return DISP_E_TYPEMISMATCH;
    if ((v.vt & VT_BYREF) && !v.plVal) return DISP_E_TYPEMISMATCH;
    out = static_cast<P>(integer_of(v));
  } else if constexpr (std::is_pointer_v<P>) {
    using target = std::remove_pointer_t<P>;
    VARTYPE want = VT_EMPTY, also = VT_EMPTY;
    if constexpr (std::is_same_v<target, SHORT>)
      want = VT_I2;
    else if constexpr (std::is_same_v<target, USHORT>)
      want = VT_UI2;
    else if constexpr (std::is_same_v<target, LONG>)
      want = VT_I4, also = VT_INT;
    else if constexpr (std::is_same_v<target, ULONG>)
      want = VT_UI4, also = VT_UINT;
    else
      static_assert(sizeof(target) == 0, "parameter type not understood");
    if (v.vt != (want | VT_BYREF) && (also == VT_EMPTY || v.vt != (also | VT_BYREF))) return DISP_E_TYPEMISMATCH;
    out = reinterpret_cast<P>(v.plVal);
  } else {
    static_assert(sizeof(P) == 0, "parameter type not understood");
  }
  return S_OK;
}

template <typename P>
void to_result(P value, VARIANT* result) {
  if (!result) {
    if constexpr (std::is_same_v<P, BSTR>) SysFreeString(value);
    return;
  }
  VariantClear(result);
  if constexpr (std::is_same_v<P, BSTR>)
    result->vt = VT_BSTR, result->bstrVal = value;
  else if constexpr (std::is_same_v<P, SHORT>)
    result->vt = VT_I2, result->iVal = value;
  else if constexpr (std::is_same_v<P, USHORT>)
    result->vt = VT_UI2, result->uiVal = value;
  else if constexpr (std::is_same_v<P, LONG>)
    result->vt = VT_I4, result->lVal = value;
  else if constexpr (std::is_same_v<P, ULONG>)
    result->vt = VT_UI4, result->ulVal = value;
  else
    static_assert(sizeof(P) == 0, "result type not understood");
}

// The variant type a caller passes for a parameter of type P.
template <typename P>
constexpr VARTYPE variant_type_of() {
  if constexpr (std::is_same_v<P, BSTR>) {
    return VT_BSTR;
  } else if constexpr (std::is_pointer_v<P>) {
    return static_cast<VARTYPE>(VT_BYREF | variant_type_of<std::remove_pointer_t<P>>());
  } else if constexpr (std::is_same_v<P, SHORT>) {
    return VT_I2;
  } else if constexpr (std::is_same_v<P, USHORT>) {
    return VT_UI2;
  } else if constexpr (std::is_same_v<P, LONG>) {
    return VT_I4;
  } else if constexpr (std::is_same_v<P, ULONG>) {
    return VT_UI4;
  } else {
    static_assert(sizeof(P) == 0, "parameter type not understood");
  }
}

template <typename Arguments, size_t Given, size_t... I>
constexpr auto argument_types(std::index_sequence<I...>) {
  // One spare slot: an array of none is not allowed.
  return std::array<VARTYPE, Given + 1>{variant_type_of<std::tuple_element_t<I, Arguments>>()..., VT_EMPTY};
}

template <auto Method, bool Retval>
struct signature_of {
  using traits = method_traits<decltype(Method)>;
  using arguments = typename traits::arguments;
  static constexpr size_t given = traits::count - (Retval ? 1 : 0);
  static constexpr auto types = argument_types<arguments, given>(std::make_index_sequence<given>{});
  static constexpr VARTYPE result() {
    if constexpr (Retval)
      return variant_type_of<std::remove_pointer_t<std::tuple_element_t<traits::count - 1, arguments>>>();
    else
      return VT_VOID;
  }
};

template <auto Method, bool Retval, size_t... I>
HRESULT call(typename method_traits<decltype(Method)>::object& object, DISPPARAMS& params, VARIANT* result,
             std::index_sequence<I...>) {
  using traits = method_traits<decltype(Method)>;
  using arguments = typename traits::arguments;
  constexpr size_t given = traits::count - (Retval ? 1 : 0);
  if (params.cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  if (params.cArgs != given) return DISP_E_BADPARAMCOUNT;
  arguments values{};
  HRESULT converted = S_OK;
  // Argument I of the method is rgvarg[given - 1 - I]; the retval slot is local.
  ((converted = SUCCEEDED(converted) && I < given ? from_variant(params.rgvarg[given - 1 - I], std::get<I>(values))
                                                  : converted),
   ...);
  if (FAILED(converted)) return converted;
  if constexpr (Retval) {
    using out_type = std::remove_pointer_t<std::tuple_element_t<traits::count - 1, arguments>>;
    out_type out{};
    std::get<traits::count - 1>(values) = &out;
    const HRESULT hr = (object.*Method)(std::get<I>(values)...);
    if (SUCCEEDED(hr)) to_result(out, result);
    return hr;
  } else {
    return (object.*Method)(std::get<I>(values)...);
  }
}

template <auto Method, bool Retval>
HRESULT invoke(typename method_traits<decltype(Method)>::object& object, DISPPARAMS& params, VARIANT* result) {
  using traits = method_traits<decltype(Method)>;
  return call<Method, Retval>(object, params, result, std::make_index_sequence<traits::count>{});
}

}  // namespace dispatch_detail

// The binding of one table entry (its address goes in the table); Retval says the last
// parameter is "out, retval".
template <auto Method, bool Retval = false>
inline constexpr dispatch_binding<typename dispatch_detail::method_traits<decltype(Method)>::object> invoke_method{
    &dispatch_detail::invoke<Method, Retval>,
    {static_cast<UINT>(dispatch_detail::signature_of<Method, Retval>::given),
     dispatch_detail::signature_of<Method, Retval>::types.data(),
     dispatch_detail::signature_of<Method, Retval>::result()}};

inline bool same_name(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b)
    if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
  return *a == *b;
}

// GetIDsOfNames over a table: the first name is the method, further names (parameter
// names) are not known.
template <typename T, size_t N>
HRESULT dispatch_ids_of_names(const dispatch_entry<T> (&table)[N], REFIID riid, LPOLESTR* names, UINT count,
                              DISPID* ids) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids) return E_POINTER;
  if (count == 0) return S_OK;
  ids[0] = DISPID_UNKNOWN;
  for (const auto& entry : table)
    if (names[0] && same_name(names[0], entry.name)) ids[0] = entry.id;
  for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

template <typename T, size_t N>
HRESULT dispatch_invoke(const dispatch_entry<T> (&table)[N], T& object, DISPID id, REFIID riid, uint16_t flags,
                        DISPPARAMS* params, VARIANT* result) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  DISPPARAMS& given = params ? *params : none;
  if (given.cArgs && !given.rgvarg) return E_POINTER;
  for (const auto& entry : table)
    if (entry.id == id) return entry.method->invoke(object, given, result);
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace win32
