// Finding WebView2 without its SDK. Without WebView2Loader.dll the shell does
// what that loader does: it finds the runtime's EmbeddedBrowserWebView.dll
// through the environment and the registry and calls its entry point.
#include "platform/windows/webview2_runtime.h"

#include <shlobj.h>

#include <array>
#include <cwchar>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/com_object.h"
#include "platform/os.h"

namespace quillon::webview2 {

namespace {

constexpr wchar_t runtime_dll[] = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr int installed_runtime = 0;
constexpr int fixed_version_runtime = 1;

// Stable, beta, dev and canary, in the order the loader tries them.
constexpr const wchar_t* channels[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};

HMODULE load_by_full_path(const std::wstring& path) {
    // The DLL's own folder and System32 serve its imports; never the search path.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <class F>
F export_of(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// `view` is KEY_WOW64_32KEY for the machine's 32-bit view, or 0.
std::optional<std::wstring> registry_text(HKEY root, const std::wstring& key, const wchar_t* name, REGSAM view) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
    std::optional<std::wstring> text;
    DWORD bytes = 0;
    if (RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes > 0) {
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) == ERROR_SUCCESS) {
            value.resize(std::wcslen(value.c_str()));
            text = std::move(value);
        }
    }
    RegCloseKey(opened);
    return text;
}

std::optional<std::wstring> environment_text(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

std::wstring without_trailing_separators(std::wstring path) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

std::optional<std::array<unsigned long, 4>> parse_version(std::wstring_view text) {
    std::array<unsigned long, 4> parts{};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (wchar_t c : text) {
        if (c == L'.') {
            if (digits == 0 || ++part == parts.size()) return std::nullopt;
            digits = 0;
        } else if (c >= L'0' && c <= L'9' && digits < 9) {
            parts[part] = parts[part] * 10 + static_cast<unsigned long>(c - L'0');
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || part != parts.size() - 1) return std::nullopt;
    return parts;
}

// Whether a runtime version folder's name ("120.0.2210.91") is at least
// 86.0.616.0, the oldest the loader accepts.
bool is_supported_version(std::wstring_view version) {
    auto parts = parse_version(version);
    return parts && *parts >= std::array<unsigned long, 4>{86, 0, 616, 0};
}

CreateEnvironmentInternal load_entry(const std::wstring& dll) {
    if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
    HMODULE module = load_by_full_path(dll);
    if (!module) return nullptr;
    auto entry = export_of<CreateEnvironmentInternal>(module, "CreateWebViewEnvironmentWithOptionsInternal");
    if (!entry) FreeLibrary(module);
    return entry;
}

// A runtime's version folder, as EdgeUpdate registers it.
CreateEnvironmentInternal load_version_folder(const std::wstring& folder) {
    std::wstring path = without_trailing_separators(folder);
    std::size_t name = path.find_last_of(L"\\/");
    if (name == std::wstring::npos || !is_supported_version(std::wstring_view(path).substr(name + 1))) return nullptr;
    return load_entry(path + runtime_dll);
}

std::optional<std::wstring> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<std::wstring> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
    CoTaskMemFree(path);
    return folder;
}

// The version of the stable channel under EdgeUpdate\Clients, looked for in
// the folders the runtime's installer uses: it says which runtime is
// installed, not where, and serves when nothing registers the folder itself.
CreateEnvironmentInternal find_by_client_version() {
    const std::wstring client = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + channels[0];
    const std::pair<HKEY, REGSAM> views[] = {
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
        {HKEY_CURRENT_USER, 0},
    };
    std::vector<std::wstring> bases;
    for (const auto& id : {FOLDERID_ProgramFilesX86, FOLDERID_LocalAppData})
        if (auto folder = known_folder(id)) bases.push_back(*folder + L"\\Microsoft\\EdgeWebView\\Application\\");
    for (const auto& [root, view] : views) {
        auto version = registry_text(root, client, L"pv", view);
        if (!version || !parse_version(*version)) continue;
        for (const auto& base : bases)
            if (auto entry = load_version_folder(base + *version)) return entry;
    }
    return nullptr;
}

std::optional<Runtime> find_installed_runtime() {
    // An explicit folder is the only place looked at, as with the loader.
    if (auto folder = environment_text(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"); folder && !folder->empty()) {
        auto entry = load_entry(without_trailing_separators(*folder) + runtime_dll);
        if (!entry) return std::nullopt;
        return Runtime{nullptr, entry, fixed_version_runtime};
    }
    for (const wchar_t* channel : channels) {
        const std::wstring key = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\ClientState\\") + channel;
        const std::pair<HKEY, REGSAM> places[] = {{HKEY_CURRENT_USER, 0}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
        for (const auto& [root, view] : places) {
            auto folder = registry_text(root, key, L"EBWebView", view);
            if (!folder) continue;
            if (auto entry = load_version_folder(*folder)) return Runtime{nullptr, entry, installed_runtime};
        }
    }
    if (auto entry = find_by_client_version()) return Runtime{nullptr, entry, installed_runtime};
    return std::nullopt;
}

HRESULT start_environment(const Runtime& runtime, const std::wstring& user_data,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return runtime.internal(TRUE, runtime.runtime_type, user_data.c_str(), nullptr, handler);
}

// Stands between the runtime's entry point and `done`: tries once more when
// the first creation fails, and hands on the environment's own interface.
class RetryOnce final : public ComObject<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
public:
    RetryOnce(Runtime runtime, std::wstring user_data, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)
        : ComObject(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler),
          runtime_(runtime),
          user_data_(std::move(user_data)),
          done_(done) {
        done_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* result) override {
        if ((FAILED(error) || !result) && retry()) return S_OK;
        ICoreWebView2Environment* environment = nullptr;
        if (SUCCEEDED(error) && result &&
            FAILED(result->QueryInterface(IID_ICoreWebView2Environment, reinterpret_cast<void**>(&environment))))
            error = E_NOINTERFACE;
        done_->Invoke(error, environment);
        if (environment) environment->Release();
        return S_OK;
    }

    // Starts the one further attempt; false when it was made already or
    // could not start.
    bool retry() {
        if (std::exchange(retried_, true)) return false;
        return SUCCEEDED(start_environment(runtime_, user_data_, this));
    }

private:
    ~RetryOnce() override { done_->Release(); }

    Runtime runtime_;
    std::wstring user_data_;
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done_;
    bool retried_ = false;
};

}  // namespace

Result<Runtime> find_runtime() {
    if (auto dir = os::executable_dir()) {
        if (HMODULE loader = load_by_full_path((*dir / L"WebView2Loader.dll").wstring())) {
            if (auto entry =
                    export_of<CreateEnvironmentWithOptions>(loader, "CreateCoreWebView2EnvironmentWithOptions"))
                return Runtime{entry, nullptr, installed_runtime};
            FreeLibrary(loader);
        }
    }
    if (auto runtime = find_installed_runtime()) return *runtime;
    return Error{"WebView2 is not available: no WebView2Loader.dll beside the shell and no installed runtime"};
}

HRESULT create_environment(const Runtime& runtime, const std::wstring& user_data,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // The loader retries by itself.
    if (runtime.loader) return runtime.loader(nullptr, user_data.c_str(), nullptr, done);
    auto* handler = new RetryOnce(runtime, user_data, done);
    HRESULT hr = start_environment(runtime, user_data, handler);
    if (FAILED(hr)) hr = handler->retry() ? S_OK : hr;
    handler->Release();
    return hr;
}

}  // namespace quillon::webview2
