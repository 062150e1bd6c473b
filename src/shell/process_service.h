// The process service: ends the launcher or restarts it (into the new version after a self-update).
#pragma once

#include "shell/shell_service.h"

namespace shell {

// What the running shell does for the process service; called on the thread that received the call.
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    virtual void exit_process(int code) = 0;
    // Fails when the new process cannot be started; on success it does not return.
    virtual runtime::Status relaunch() = 0;
};

class ProcessService final : public ShellService {
  public:
    explicit ProcessService(ProcessControl& control) : control_(control) {}
    std::string_view name() const override { return "process"; }
    void call(std::string_view operation, const Json& args, std::shared_ptr<Responder> responder) override;

  private:
    ProcessControl& control_;
};

}  // namespace shell
