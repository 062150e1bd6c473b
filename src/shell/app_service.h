// The application service: name, version, identifier, bundle type and shell version for the page; and the
// page's own event emission to every listener.
#pragma once

#include "runtime/event_sink.h"
#include "shell/shell_service.h"

namespace shell {

class AppService final : public ShellService {
  public:
    // `shell_version` names the web-view engine and its version.
    explicit AppService(std::string shell_version) : shell_version_(std::move(shell_version)) {}
    std::string_view name() const override { return "app"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

  private:
    std::string shell_version_;
};

// "event.emit" {event, payload} and "event.emit_to" {target, event, payload}: broadcast to every listener
// (there is one window, so every target reaches the same listeners).
class EventService final : public ShellService {
  public:
    explicit EventService(runtime::EventSink& events) : events_(events) {}
    std::string_view name() const override { return "event"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

  private:
    runtime::EventSink& events_;
};

}  // namespace shell
