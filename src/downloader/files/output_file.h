// A file written from the start through one descriptor, failures told in the system's words.
#pragma once

#include <string_view>

#include "downloader/files/folder_handle.h"
#include "runtime/result.h"

namespace downloader {

class OutputFile {
  public:
    // Writes through `fd`, a file opened for writing elsewhere (TempFolder::create), from its current offset.
    explicit OutputFile(UniqueFd fd) : fd_(fd.release()) {}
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
    // The descriptor, -1 once closed.
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace downloader
