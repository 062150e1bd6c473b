// nginx serving a folder on 127.0.0.1, started through scripts/cdn_server.sh as the demo and the benchmarks
// start it, for tests that need what a real server does (keep-alive, byte ranges, validators).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace test_support {

// One line of the server's access log.
struct NginxLogLine {
    // nginx's connection serial number, and which request on that connection this was (1 for the first).
    unsigned long connection = 0;
    unsigned long connection_request = 0;
    int status = 0;
    // "GET /path?query HTTP/1.1"
    std::string request;
    std::string range;
};

class NginxServer {
  public:
    // Whether an nginx binary is installed (on PATH or in /usr/sbin).
    static bool installed();

    // Serves `folder`; the configuration, logs and temporary files go to `work_dir`. The socket already
    // listens when this returns. Fails when the server does not start.
    static runtime::Result<std::unique_ptr<NginxServer>> start(const std::filesystem::path& folder,
                                                               const std::filesystem::path& work_dir);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // "http://127.0.0.1:<port>" (no trailing slash).
    const std::string& base_url() const { return base_url_; }

    // Stops the server and waits for it, so that every answered request is in the log; safe to call twice.
    void stop();
    // The access log; complete only after stop().
    std::vector<NginxLogLine> access_log() const;

  private:
    NginxServer(pid_t pid, int output, std::string base_url, std::filesystem::path work_dir);

    pid_t pid_;
    int output_;
    std::string base_url_;
    std::filesystem::path work_dir_;
};

}  // namespace test_support
