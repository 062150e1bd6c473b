// A snapshot of the processes of this machine, behind an interface so the running-client check can be fed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace commands::game {

struct ProcessInfo {
    // The file name of the program the process runs, whole (not cut to the kernel's 15 characters).
    std::string name;
    // The kernel's short name for the process, which may be cut; empty when unknown.
    std::string short_name;
    // The full path of the program, when it could be read; empty otherwise.
    std::filesystem::path executable;
};

class ProcessList {
  public:
    virtual ~ProcessList() = default;
    // Every process visible at this moment; processes that vanish while being read are left out.
    virtual std::vector<ProcessInfo> snapshot() const = 0;
};

// The processes listed under a proc file system (Linux "/proc"); an empty list where there is none.
class ProcProcessList final : public ProcessList {
  public:
    explicit ProcProcessList(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
    std::vector<ProcessInfo> snapshot() const override;

  private:
    std::filesystem::path root_;
};

}  // namespace commands::game
