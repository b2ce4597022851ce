#include "keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "handles.h"
#include "report.h"

// A PEM key is a few hundred bytes; a file far larger is no key.
static constexpr size_t max_key_file = 64 << 10;

// The whole file at `path`, at most max_key_file bytes; false with errno set.
static bool read_key_file(const std::string &path, std::vector<char> &out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return false;
    out.resize(max_key_file + 1);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    if (got > max_key_file) {
        errno = EFBIG;
        return false;
    }
    out.resize(got);
    return true;
}

bool signing_key::load(const std::string &path, bool private_part) {
    if (!skorva_signing_available()) {
        report(path, "signing is not available: this build has no OpenSSL libcrypto");
        return false;
    }
    std::vector<char> pem;
    if (!read_key_file(path, pem)) {
        const int err = errno;
        explicit_bzero(pem.data(), pem.size());
        report_errno(path, err);
        return false;
    }
    const int rc = skorva_key_from_pem(pem.data(), pem.size(), &key_);
    explicit_bzero(pem.data(), pem.size());
    if (rc == -1) {
        report(path, "out of memory");
        return false;
    }
    if (rc != 0) {
        report(path, private_part ? "not an Ed25519 private key in PEM"
                                  : "not an Ed25519 public key in PEM");
        return false;
    }
    if (private_part && !key_.has_private) {
        report(path, "a public key: signing needs the private key");
        return false;
    }
    return true;
}

bool signature_covers(const skorva_node &node) {
    return node.filetype.tag != regular || node.filetype.file.cksum.tag == sha256;
}
