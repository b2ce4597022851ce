// Owners for the resources the command holds: file descriptors, directory
// streams, standard I/O streams, library nodes and digests. Each closes or releases
// exactly once, on every path out of a scope.
#ifndef SKORVA_HANDLES_H
#define SKORVA_HANDLES_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "digest.h"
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

// A digest that keeps its backend's context between starts and gives it back
// once, when it goes out of scope.
class Digest {
  public:
    Digest() = default;
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
    ~Digest() { skorva_digest_deinit(&digest_); }

    skorva_digest *get() { return &digest_; }

  private:
    skorva_digest digest_{};
};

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
