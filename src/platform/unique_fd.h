// Ownership of one file descriptor.
#pragma once

namespace platform {

// Owns one file descriptor (or none, -1) and closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    // Gives up the descriptor without closing it; -1 stays behind.
    int release();

  private:
    int fd_ = -1;
};

}  // namespace platform
