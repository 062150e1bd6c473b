// The message-dialog service: message, ask, confirm, open-file and save-file dialogs over the web view's
// window.
#pragma once

#include "shell/shell_service.h"
#include "shell/web_view_backend.h"

namespace shell {

class DialogService final : public ShellService {
  public:
    explicit DialogService(WebViewBackend& backend) : backend_(backend) {}
    std::string_view name() const override { return "dialog"; }
    // Must be called on the main thread (dialogs are modal there).
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

  private:
    WebViewBackend& backend_;
};

}  // namespace shell
