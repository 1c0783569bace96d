// An owning wrapper for one descriptor, used by both ends of the plug-in connection: no copies,
// a move empties the source, the destructor closes and never throws. Every descriptor the
// host and its library make is close-on-exec.
#ifndef VESK_HOSTLIB_UNIQUE_FD_H
#define VESK_HOSTLIB_UNIQUE_FD_H

#include <utility>

namespace vesk {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Marks every open descriptor from first up close-on-exec: they stay open here, but what this
// process was handed by its own parent reaches none of the programs it starts.
void close_on_exec_from(int first);

} // namespace vesk

#endif
