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

// Whether a signature over the heads proves the contents of `node` too: for
// every entry but a regular file whose digest is not SHA-256 (the one digest
// a signature relies on).
bool signature_covers(const skorva_node &node);
// Why an entry is refused under a key that does not cover its contents.
inline constexpr const char *not_covered_reason = "the signature does not cover its contents";

#endif
