/*
 * Loads an Ed25519 key from PEM text, reporting each failure against the path so that a caller
 * need only test the result.
 */
#include "keys.h"

#include <cerrno>

#include "key_file.h"
#include "report.h"

bool signing_key::load(const std::string &path, bool private_part) {
    if (!skorva_signing_available()) {
        report(path, "signing is not available: this build has no OpenSSL libcrypto");
        return false;
    }
    key_file_text pem;
    if (!pem.read(path.c_str())) {
        report_errno(path, errno);
        return false;
    }
    const int rc = skorva_key_from_pem(pem.data(), pem.size(), &key_);
    if (rc == -1) {
        report(path, "out of memory");
        return false;
    }
    if (rc != 0) {
        report(path, private_part ? "not an Ed25519 private key in PEM"
                                  : "not an Ed25519 public key in PEM");
        return false;
    }
    // A public key also parses with rc 0, so its kind is checked here; `key_` stays filled on this
    // failure until the destructor.
    if (private_part && !key_.has_private) {
        report(path, "a public key: signing needs the private key");
        return false;
    }
    return true;
}
