// Where WebView2 environments come from: WebView2Loader.dll beside the shell,
// or else the installed runtime found as that loader finds it. UI thread.
#pragma once

#include <windows.h>

#include <string>

#include "platform/result.h"
#include "platform/windows/webview2_interfaces.h"

namespace quillon::webview2 {

// WebView2Loader.dll's export, or else a runtime's own entry point with the
// type of runtime it was found as (0 installed, 1 fixed version).
struct Runtime {
    CreateEnvironmentWithOptions loader = nullptr;
    CreateEnvironmentInternal internal = nullptr;
    int runtime_type = 0;
};

// Looks, in this order, for: WebView2Loader.dll beside the shell; the fixed
// version runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (only there,
// when it is set); the runtime registered per user, then per machine, for
// the stable, beta, dev and canary channels in turn, if at least 86.0.616.0;
// and last the stable runtime's version under EdgeUpdate\Clients in the
// usual install folders. Every DLL is loaded by its full path and stays
// loaded.
Result<Runtime> find_runtime();

// Starts creating an environment, as the loader does: once more if the first
// attempt fails, at once or in its completion. `done` sees the last outcome.
HRESULT create_environment(const Runtime& runtime, const std::wstring& user_data,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

}  // namespace quillon::webview2
