#include "writer.h"

#include <cassert>

#include "digest.h"

bool archive_writer::put_signature() {
    clearerr(out_);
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

bool archive_writer::put_end() {
    clearerr(out_);
    return skorva_store_end(out_) == 0;
}

bool archive_writer::write_head(const skorva_node &node, size_t placeholder) {
    (void)placeholder; // the heads are written as they are; a digest of them skips it
    clearerr(out_);
    return skorva_store_node_head(out_, &node) == 0;
}

bool archive_writer::write_cksum(const skorva_cksum &cksum) {
    clearerr(out_);
    return skorva_store_cksum(out_, &cksum) == 0;
}
