// The context the shell starts from: the window table, the page and its assets.
#pragma once

#include <memory>

#include "runtime/result.h"
#include "shell/application.h"

namespace shell {

// Builds the context of this build (embedded assets, or the development server in development builds).
// Fails when the asset table lacks "/index.html".
runtime::Result<ApplicationContext> generate_context();

// The GTK 3 + WebKitGTK backend.
std::unique_ptr<WebViewBackend> make_gtk_backend();

}  // namespace shell
