// IUnknown for the handlers the shell hands to WebView2. The reference count
// is atomic: WebView2 may release a handler from its own threads.
#pragma once

#include <windows.h>

#include <atomic>

namespace quillon::webview2 {

// `Interface` is answered for its own IID and IUnknown's. Created with one
// reference, freed by the last Release.
template <class Interface>
class ComObject : public Interface {
public:
    explicit ComObject(const GUID& iid) : iid_(iid) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
    GUID iid_;
};

}  // namespace quillon::webview2
