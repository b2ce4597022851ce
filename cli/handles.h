// Owners for the resources the command holds: file descriptors, directory
// streams, standard I/O streams and library nodes. Each closes or releases
// exactly once, on every path out of a scope.
#ifndef SKORVA_CLI_HANDLES_H
#define SKORVA_CLI_HANDLES_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "skorva.h"

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct NodeDeleter {
    void operator()(skorva_node *node) const { skorva_node_deinit(node); }
};
using NodePtr = std::unique_ptr<skorva_node, NodeDeleter>;

struct DirDeleter {
    void operator()(DIR *dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirDeleter>;

// A stream that the command opened itself; standard input and output are
// borrowed and never closed here (their buffers are flushed by the caller).
struct FileCloser {
    void operator()(FILE *file) const {
        if (file != stdin && file != stdout)
            fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

#endif
