#include "writer.h"

#include <cassert>
#include <cstdlib>

#include "digest.h"

bool archive_writer::put_signature() {
    clearerr(out_);
    heads_failed_ = skorva_heads_start(&heads_) != 0;
    return skorva_try_put_header(out_) == 0;
}

bool archive_writer::put_node(const skorva_node &node) {
    if (node.filetype.tag != regular)
        return write_head(node, 0);
    return put_head(node, false) &&
           put_contents(node.filetype.file.data, (size_t)node.filetype.file.len.val);
}

bool archive_writer::put_head(const skorva_node &node, bool cksum_later) {
    assert(node.filetype.tag == regular && cksum_at_ < 0);
    const size_t digest_bytes = skorva_digest_size(node.filetype.file.cksum.tag);
    if (!cksum_later || digest_bytes == 0)
        return write_head(node, 0);
    assert(seekable_);
    const size_t placeholder = 1 + digest_bytes;
    if (!write_head(node, placeholder))
        return false;
    cksum_at_ = ftello(out_) - (off_t)placeholder;
    return cksum_at_ >= 0;
}

bool archive_writer::put_contents(const uint8_t *data, size_t len) {
    return len == 0 || skorva_store_chunk(out_, nullptr, data, len) == 0;
}

bool archive_writer::put_cksum(const skorva_cksum &cksum) {
    if (cksum_at_ < 0)
        return true; // the record was whole
    const off_t at = cksum_at_;
    cksum_at_ = -1;
    return fseeko(out_, at, SEEK_SET) == 0 && write_cksum(cksum) && fseeko(out_, 0, SEEK_END) == 0;
}

bool archive_writer::put_seal(bool *signed_it) {
    clearerr(out_);
    *signed_it = signer_ == nullptr;
    if (heads_failed_)
        return skorva_store_end(out_) == 0; // no digest to seal with: the plain end
    skorva_seal seal;
    skorva_heads_finish(&heads_, &seal);
    if (signer_ != nullptr)
        *signed_it = skorva_seal_sign(&seal, signer_) == 0;
    return skorva_store_seal(out_, &seal) == 0;
}

// The bytes `store` writes to a stream, but the last `omit`, to the seal's
// digest. For the rare heads that are not fed whole (a file streamed before
// its digest is known), and their checksum records.
template <class Store> bool archive_writer::feed(Store store, size_t omit) {
    char *bytes = nullptr;
    size_t len = 0;
    FILE *memory = open_memstream(&bytes, &len);
    const bool stored = memory != nullptr && store(memory) == 0;
    if (memory != nullptr)
        fclose(memory);
    if (stored && len >= omit)
        skorva_heads_update(&heads_, bytes, len - omit);
    else
        heads_failed_ = true;
    free(bytes);
    return stored;
}

bool archive_writer::write_head(const skorva_node &node, size_t placeholder) {
    clearerr(out_);
    if (skorva_store_node_head(out_, &node) != 0)
        return false;
    if (heads_failed_)
        return true;
    if (placeholder == 0)
        skorva_heads_add(&heads_, &node);
    else // the placeholder is fed as the record that replaces it, in write_cksum
        feed([&](FILE *f) { return skorva_store_node_head(f, &node); }, placeholder);
    return true;
}

bool archive_writer::write_cksum(const skorva_cksum &cksum) {
    clearerr(out_);
    if (skorva_store_cksum(out_, &cksum) != 0)
        return false;
    if (!heads_failed_)
        feed([&](FILE *f) { return skorva_store_cksum(f, &cksum); }, 0);
    return true;
}
