/*
 * Wraps a control's standard accessible object so that the control reports a chosen name while
 * every other answer stays the system's. SetAccessibleName stores a copy of the name with a window
 * subclass, whose procedure picks out the request for the client object and passes it to
 * NamedObject. That loads the accessibility functions on first use, starts COM on the thread,
 * creates the standard object and hands a NamedAccessible around it to the system. Whenever a step
 * fails, the result is 0 and the message takes its ordinary route. The stored name lives until the
 * window's last message.
 */
#include "ui/AccessibleName.h"

#include <commctrl.h>
#include <oleacc.h>

#include <memory>

#include "windows/LoadedFunction.h"

namespace volmarin::ui {
namespace {

// The accessibility library is loaded when a tool first asks, never at
// start-up, and stays: the objects it makes live in it.
struct Accessibility {
  using CreateStandard = HRESULT(WINAPI*)(HWND, LONG, REFIID, void**);
  using ResultFromObject = LRESULT(WINAPI*)(REFIID, WPARAM, LPUNKNOWN);
  using AllocateString = BSTR(WINAPI*)(const OLECHAR*, UINT);
  using StartCom = HRESULT(WINAPI*)(void*, DWORD);

  Accessibility()
      : library(LoadLibraryW(L"oleacc.dll")),
        automation(LoadLibraryW(L"oleaut32.dll")),
        com(LoadLibraryW(L"ole32.dll")),
        createStandard(LoadedFunction<CreateStandard>(library, "CreateStdAccessibleObject")),
        resultFromObject(LoadedFunction<ResultFromObject>(library, "LresultFromObject")),
        allocateString(LoadedFunction<AllocateString>(automation, "SysAllocStringLen")),
        startCom(LoadedFunction<StartCom>(com, "CoInitializeEx")) {}
  // One missing function counts as nothing loaded, so NamedObject needs a single test before it
  // calls through these pointers.
  bool Loaded() const { return createStandard && resultFromObject && allocateString && startCom; }

  // The three handles must stay declared above the function pointers: members are initialised in
  // declaration order, whatever the constructor's list says, and the lookups read the handles.
  HMODULE library;
  HMODULE automation;
  HMODULE com;
  CreateStandard createStandard;
  ResultFromObject resultFromObject;
  AllocateString allocateString;
  StartCom startCom;
};

// The object goes to the tool through COM, which the window's thread may
// not have started yet. Once started, it stays until the thread ends.
void StartComOnThisThread(const Accessibility& accessibility) {
  // Kept per thread because COM is started per thread: one thread's success says nothing about
  // another's.
  static thread_local bool started = false;
  if (started) return;
  // A thread already in another apartment answers RPC_E_CHANGED_MODE and
  // stays there; either way COM is running.
  const HRESULT result = accessibility.startCom(nullptr, COINIT_APARTMENTTHREADED);
  // After any other failure the flag stays false, so the next request tries again.
  started = SUCCEEDED(result) || result == RPC_E_CHANGED_MODE;
}

// Built once, on the first call, even if several threads arrive together. A failed load is kept
// too: later calls get the same incomplete set and do not retry.
const Accessibility& LoadedAccessibility() {
  static const Accessibility accessibility;
  return accessibility;
}

// The type is tested first because lVal holds a child number only when the variant is a VT_I4.
bool IsSelf(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

// The control's standard accessible object with another name; everything
// else is the standard object's answer. Other interfaces the standard object
// has (its children's enumeration, its window) are its own.
class NamedAccessible final : public IAccessible {
 public:
  // Takes over the caller's reference to the standard object without adding one; the destructor
  // gives it back. If copying the name throws, the destructor does not run and the reference is
  // still the caller's to release.
  NamedAccessible(IAccessible* standard, const std::wstring& name)
      : standard_(standard), name_(name) {}
  NamedAccessible(const NamedAccessible&) = delete;
  NamedAccessible& operator=(const NamedAccessible&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) || iid == __uuidof(IAccessible)) {
      *object = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    return standard_->QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local because the object may be gone after this: reading
    // references_ again for the return value would touch freed memory.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    return standard_->GetTypeInfoCount(count);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
    return standard_->GetTypeInfo(index, locale, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override {
    return standard_->GetIDsOfNames(iid, names, count, locale, ids);
  }
  // Through the standard object's type description, but on this object, so
  // that a script asking for the name gets this one.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags,
                                   DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* exception,
                                   UINT* argument) override {
    if (iid != GUID{}) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    const HRESULT found = standard_->GetTypeInfo(0, locale, &info);
    if (FAILED(found)) return found;
    // ITypeInfo::Invoke takes the instance as an untyped pointer and calls through its method
    // table, so it must be handed exactly the IAccessible part of this object.
    const HRESULT invoked = info->Invoke(static_cast<IAccessible*>(this), member, flags, parameters,
                                         result, exception, argument);
    info->Release();
    return invoked;
  }

  // Only the control itself is renamed; a child, such as a row of a list, keeps the name the
  // standard object gives it. The caller owns the returned string. An empty name still yields an
  // allocated string of length 0, so null here means only that memory ran out.
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    if (!IsSelf(child)) return standard_->get_accName(child, name);
    if (!name) return E_POINTER;
    *name = LoadedAccessibility().allocateString(name_.data(), static_cast<UINT>(name_.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    return standard_->get_accParent(parent);
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
    return standard_->get_accChildCount(count);
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** object) override {
    return standard_->get_accChild(child, object);
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    return standard_->get_accValue(child, value);
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
    return standard_->get_accDescription(child, description);
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    return standard_->get_accRole(child, role);
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    return standard_->get_accState(child, state);
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
    return standard_->get_accHelp(child, help);
  }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override {
    return standard_->get_accHelpTopic(file, child, topic);
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
    return standard_->get_accKeyboardShortcut(child, shortcut);
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override {
    return standard_->get_accFocus(child);
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override {
    return standard_->get_accSelection(children);
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
    return standard_->get_accDefaultAction(child, action);
  }
  HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT child) override {
    return standard_->accSelect(flags, child);
  }
  HRESULT STDMETHODCALLTYPE accLocation(LONG* left, LONG* top, LONG* width, LONG* height,
                                        VARIANT child) override {
    return standard_->accLocation(left, top, width, height, child);
  }
  HRESULT STDMETHODCALLTYPE accNavigate(LONG direction, VARIANT start, VARIANT* end) override {
    return standard_->accNavigate(direction, start, end);
  }
  HRESULT STDMETHODCALLTYPE accHitTest(LONG left, LONG top, VARIANT* child) override {
    return standard_->accHitTest(left, top, child);
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    return standard_->accDoDefaultAction(child);
  }
  // Leaves name_ as it is, so get_accName goes on giving the stored name for the control itself.
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT child, BSTR name) override {
    return standard_->put_accName(child, name);
  }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override {
    return standard_->put_accValue(child, value);
  }

 private:
  // Private, so that the object can end only through Release and cannot be put on the stack.
  ~NamedAccessible() { standard_->Release(); }

  IAccessible* standard_;
  const std::wstring name_;
  // Starts at 1 for the creator: NamedObject holds that reference while the system takes its own,
  // then drops it.
  LONG references_ = 1;
};

// The answer to a tool asking for the control's own object: the standard
// one under its name, or 0, and the system gives the standard one unnamed.
LRESULT NamedObject(HWND control, WPARAM wParam, const std::wstring& name) noexcept {
  const Accessibility& accessibility = LoadedAccessibility();
  if (!accessibility.Loaded()) return 0;
  StartComOnThisThread(accessibility);
  IAccessible* standard = nullptr;
  if (FAILED(accessibility.createStandard(control, OBJID_CLIENT, __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&standard))) ||
      !standard) {
    return 0;
  }
  NamedAccessible* named = nullptr;
  // The function is noexcept, so an allocation failure caught nowhere would end the program; here
  // it only costs the control its name.
  try {
    named = new NamedAccessible(standard, name);
  } catch (...) {
    standard->Release();
    return 0;
  }
  const LRESULT result = accessibility.resultFromObject(__uuidof(IAccessible), wParam, named);
  // If the system took no reference, this brings the count from 1 to 0 and frees both objects.
  named->Release();
  // Success is a value above zero and an error is a negative code, which must not reach the tool
  // as if it were an object.
  return result > 0 ? result : 0;
}

constexpr UINT_PTR kNameSubclassId = 0x4E41;  // "NA"

// Cutting lParam to 32 bits and reading it as signed makes 0x00000000FFFFFFFC and
// 0xFFFFFFFFFFFFFFFC both -4, which is OBJID_CLIENT. A result of 0 from NamedObject falls through
// to the default handling below.
LRESULT CALLBACK NameSubclassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR, DWORD_PTR data) {
  const auto* name = reinterpret_cast<const std::wstring*>(data);
  // The object's number comes as a DWORD, sign-extended or not.
  if (message == WM_GETOBJECT && static_cast<LONG>(static_cast<DWORD>(lParam)) == OBJID_CLIENT) {
    if (const LRESULT result = NamedObject(window, wParam, *name)) return result;
  }
  // The last message a window gets. The subclass is removed before its string is deleted, so no
  // later call can see the dead pointer, and the message still goes on to the control's own
  // procedure.
  if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(window, NameSubclassProcedure, kNameSubclassId);
    delete name;
  }
  return DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace

// Call it on the thread that owns the control, since a window cannot be subclassed from another
// one. The copy belongs to the unique_ptr until the subclass is in place; if that fails, it is
// freed here and the control stays unnamed.
void SetAccessibleName(HWND control, const std::wstring& name) {
  auto owned = std::make_unique<std::wstring>(name);
  if (SetWindowSubclass(control, NameSubclassProcedure, kNameSubclassId,
                        reinterpret_cast<DWORD_PTR>(owned.get()))) {
    owned.release();  // the subclass deletes it with the window
  }
}

}  // namespace volmarin::ui
