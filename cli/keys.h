// Signing keys of the command: an Ed25519 key read from a PEM file, and the
// check of an archive's seal against one.
#ifndef SKORVA_CLI_KEYS_H
#define SKORVA_CLI_KEYS_H

#include <string>

#include "reader.h"
#include "seal.h"

// A key read from a file, released (and its private part wiped) with it.
class signing_key {
  public:
    signing_key() = default;
    ~signing_key() { skorva_key_deinit(&key_); }
    signing_key(const signing_key &) = delete;
    signing_key &operator=(const signing_key &) = delete;

    // Read the PEM file at `path`: a private key when `private_part`, else a
    // public key (a private key gives its public part too). False, with a
    // message, when it cannot be read, holds no such key, or this build
    // cannot sign. The file's bytes are wiped once read.
    bool load(const std::string &path, bool private_part);
    const skorva_key *get() const { return &key_; }

  private:
    skorva_key key_{};
};

#endif
