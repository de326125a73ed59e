// UniqueFd: sole owner of an open file descriptor.
//
// The descriptor is closed when the owner is destroyed or reset.  Move-only;
// a moved-from owner holds -1.
#ifndef KQ_SUPPORT_FD_H_
#define KQ_SUPPORT_FD_H_

#include <unistd.h>

class UniqueFd {
 public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    // The descriptor, or -1; ownership stays here.
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives up ownership: returns the descriptor (or -1), which the caller
    // now closes, and leaves -1 here.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the owned descriptor (if any) and takes `fd` (default: none).
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) close(fd_);
        fd_ = fd;
    }

 private:
    int fd_ = -1;
};

#endif  // KQ_SUPPORT_FD_H_
