// A file written from the start through one descriptor, failures told in the system's words.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace downloader {

class OutputFile {
  public:
    // Creates the file or truncates an existing one (never through a link: ELOOP); fails with the system's
    // description ("No such file or directory").
    static runtime::Result<OutputFile> create(const std::filesystem::path& path);
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all of `bytes`; fails with the system's description.
    runtime::Status write(std::string_view bytes);
    // Sets the permission bits (best effort: a file system without them keeps its own).
    void set_mode(unsigned mode);
    // Closes the descriptor; fails with the system's description. Later calls do nothing.
    runtime::Status close();

  private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace downloader
