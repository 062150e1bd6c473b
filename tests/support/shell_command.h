// Running a program as a child process through the shell, for tests of the command-line tools.
#pragma once

#include <string>

namespace test_support {

struct ShellRun {
    int status = -1;  // exit status, or -1 when the command did not exit normally
    std::string out;  // everything it wrote to standard output
};

// Runs `command` with /bin/sh and collects its standard output.
ShellRun run_shell_command(const std::string& command);

// `text` as one single-quoted shell word.
std::string shell_quote(const std::string& text);

}  // namespace test_support
