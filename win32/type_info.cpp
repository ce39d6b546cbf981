/*
 * Serves ITypeInfo queries for one dispatch interface from a dispatch_description that
 * dispatch_type_info only references, so the description must outlive every reference handed out.
 * GetTypeAttr and GetFuncDesc return heap copies built from its members, which the caller gives
 * back through ReleaseTypeAttr and ReleaseFuncDesc. Name lookups search the members, and Invoke
 * forwards to the description's invoke function.
 */
#include "win32/type_info.h"

#include <new>

namespace win32 {

const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

class dispatch_type_info final : public counted_object<dispatch_type_info, ITypeInfo> {
 public:
  explicit dispatch_type_info(const dispatch_description& description)
      : counted_object(IID_ITypeInfo), d_(description) {}

  HRESULT GetTypeAttr(TYPEATTR** attributes) override {
    if (!attributes) return E_POINTER;
    *attributes =
        new (std::nothrow) TYPEATTR{d_.iid,
                                    0,
                                    TKIND_DISPATCH,
                                    static_cast<uint16_t>(d_.members.size()),
                                    0,
                                    static_cast<uint16_t>(TYPEFLAG_FDISPATCHABLE | (d_.dual ? TYPEFLAG_FDUAL : 0))};
    return *attributes ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** description) override {
    if (!description) return E_POINTER;
    *description = nullptr;
    // index is a position in members, not a DISPID: three members give valid indices 0 to 2.
    if (index >= d_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    const auto& m = d_.members[index];
    auto* f = new (std::nothrow) FUNCDESC{m.id,
                                          FUNC_DISPATCH,
                                          INVOKE_FUNC,
                                          static_cast<SHORT>(m.signature.argument_count),
                                          0,
                                          nullptr,
                                          {{m.signature.result_type}}};
    if (!f) return E_OUTOFMEMORY;
    // With no arguments lprgelemdescParam stays null, and ReleaseFuncDesc's delete[] on null does
    // nothing.
    if (m.signature.argument_count) {
      f->lprgelemdescParam = new (std::nothrow) ELEMDESC[m.signature.argument_count];
      // Frees the half-built description so a failed call leaves *description null and nothing
      // allocated.
      if (!f->lprgelemdescParam) {
        delete f;
        return E_OUTOFMEMORY;
      }
      for (UINT i = 0; i < m.signature.argument_count; ++i)
        f->lprgelemdescParam[i].tdesc.vt = m.signature.argument_types[i];
    }
    *description = f;
    return S_OK;
  }

  HRESULT GetNames(MEMBERID id, BSTR* names, UINT max_names, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    const auto* m = find(id);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    // The member exists but there is no room to write it, so S_OK comes back with count 0.
    if (max_names == 0) return S_OK;
    names[0] = SysAllocString(m->name);
    if (!names[0]) return E_OUTOFMEMORY;
    *count = 1;
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    ids[0] = MEMBERID_NIL;
    // The loop does not stop at a match, so when two members share a name the later one's id wins.
    for (const auto& m : d_.members)
      if (names[0] && same_name(names[0], m.name)) ids[0] = m.id;
    // Only names[0] is looked up; later names are taken as parameter names, which are not kept.
    // For count 2 with a known method, ids[0] gets its id, ids[1] is MEMBERID_NIL and the result
    // is DISP_E_UNKNOWNNAME.
    for (UINT i = 1; i < count; ++i) ids[i] = MEMBERID_NIL;
    return ids[0] == MEMBERID_NIL || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }

  HRESULT Invoke(void* instance, MEMBERID id, uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    return d_.invoke(instance, id, flags, params, result);
  }

  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* documentation, DWORD* help_context,
                           BSTR* help_file) override {
    // MEMBERID_NIL names the interface itself, so its name is used instead of a member's.
    const wchar_t* text = d_.name;
    if (id != MEMBERID_NIL) {
      const auto* m = find(id);
      if (!m) return TYPE_E_ELEMENTNOTFOUND;
      text = m->name;
    }
    // Unused outputs are cleared before the name is allocated, so they are defined even when
    // allocation fails.
    if (documentation) *documentation = nullptr;
    if (help_context) *help_context = 0;
    if (help_file) *help_file = nullptr;
    if (name) {
      *name = SysAllocString(text);
      if (!*name) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT GetContainingTypeLib(void** library, UINT* index) override {
    if (library) *library = nullptr;
    if (index) *index = 0;
    return E_NOTIMPL;
  }

  void ReleaseTypeAttr(TYPEATTR* attributes) override { delete attributes; }

  void ReleaseFuncDesc(FUNCDESC* description) override {
    if (!description) return;
    delete[] description->lprgelemdescParam;
    delete description;
  }

 private:
  // Linear search by DISPID, returning the first member with that id.
  const dispatch_description::member* find(MEMBERID id) const {
    for (const auto& m : d_.members)
      if (m.id == id) return &m;
    return nullptr;
  }

  const dispatch_description& d_;
};

}  // namespace

HRESULT create_type_info(const dispatch_description& description, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = new (std::nothrow) dispatch_type_info(description);
  return *info ? S_OK : E_OUTOFMEMORY;
}

}  // namespace win32
