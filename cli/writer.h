// The archive stream as create writes it: the signature, one node record per
// entry in archive order, the seal.
//
// Every byte of the archive except a regular file's contents (the heads: the
// signature, each record up to and including a regular file's checksum
// record) is written in archive order by put_signature and write_head, and
// only there: that is where the seal's digest is fed, which put_seal writes. A file streamed into a
// seekable archive before its digest is known ends its head with a placeholder checksum record;
// once its contents are written, write_cksum writes the real record over the placeholder. Since
// contents are no heads, the head bytes still come in archive order if the placeholder is taken for
// no head bytes and the record for the rest of the head: write_head says how long the placeholder
// is.
#ifndef SKORVA_CLI_WRITER_H
#define SKORVA_CLI_WRITER_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "plan.h"
#include "seal.h"
#include "skorva.h"

// One thread writes; every call returns false when the stream refused bytes
// (errno tells), after which nothing more should be written.
class archive_writer {
  public:
    explicit archive_writer(const archive_output &output)
        : out_(output.out), seekable_(output.seekable), signer_(output.signer) {}
    ~archive_writer() { skorva_heads_deinit(&heads_); }
    archive_writer(const archive_writer &) = delete;
    archive_writer &operator=(const archive_writer &) = delete;

    bool put_signature();
    // A whole record: its head, then a regular file's contents from `data`.
    bool put_node(const skorva_node &node);
    // A regular file's head; its contents follow through put_contents. With
    // `cksum_later` (a seekable archive only) the node's checksum record is a
    // placeholder of its algorithm, to be replaced by put_cksum.
    bool put_head(const skorva_node &node, bool cksum_later);
    bool put_contents(const uint8_t *data, size_t len);
    // The checksum record of the file whose head was put with cksum_later,
    // written over its placeholder (nothing to do for `skip`, whose record
    // holds no digest); writing then goes on at the end.
    bool put_cksum(const skorva_cksum &cksum);
    // The seal, which closes the archive: the digest of every head, signed
    // with the output's signer when it has one (`*signed_it` tells whether
    // that worked).
    bool put_seal(bool *signed_it);
    // False when the seal's digest could not be had (no memory): put_seal
    // then ends the archive with the plain end node.
    bool sealed() const { return !heads_failed_; }

  private:
    // The one writer of head bytes (see above): the head of `node`, whose
    // last `placeholder` bytes stand for bytes that write_cksum writes later.
    bool write_head(const skorva_node &node, size_t placeholder);
    // The bytes that replace the placeholder of the head before.
    bool write_cksum(const skorva_cksum &cksum);

    // Feed `len` bytes that `store` writes to the seal's digest.
    template <class Store> bool feed(Store store, size_t omit);

    FILE *out_;
    bool seekable_;
    const skorva_key *signer_;
    skorva_heads heads_{}; // every head written, for the seal
    bool heads_failed_ = false;
    off_t cksum_at_ = -1; // where the placeholder of the file being streamed starts
};

#endif
