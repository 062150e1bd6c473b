// Starting other programs: found on PATH, either waited for or left running on their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace commands::game {

// Where `program` would be started from: itself when it holds a "/", else the first executable file of
// that name in a PATH folder. Fails with the operating system's text for "not found".
runtime::Result<std::filesystem::path> find_program(std::string_view program);

// Runs `program` with `args` in this process's environment, standard streams and working folder, and waits
// for it. The wait status (as waitpid reports it) on success; the operating system's text when it could not
// be started.
runtime::Result<int> run_and_wait(std::string_view program, const std::vector<std::string>& args);

// "exit status: 1", "signal: 9 (SIGKILL)": a wait status as the platform describes it.
std::string describe_wait_status(int status);

// Starts `program` with `args` as a process of its own that outlives this one: its own session, standard
// streams on /dev/null, working folder `working_dir` (this process's own when empty), not a child of this
// process (nothing to wait for, no zombie). A descriptor `inherited` (>= 0) is handed to the program as a
// copy numbered 3 or above, so whatever is tied to its open file (a lock) lives as long as the program keeps
// it. The started process's id; fails with the operating system's text when it could not be started.
runtime::Result<pid_t> start_detached(std::string_view program, const std::vector<std::string>& args,
                                      const std::filesystem::path& working_dir = {}, int inherited = -1);

}  // namespace commands::game
