#include "writer.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "digest.h"
#include "stream.h"

namespace {

// The bytes `store` writes to a stream; false when they could not be had.
template <class Store> bool bytes_of(Store store, std::vector<uint8_t> &out) {
    char *bytes = nullptr;
    size_t len = 0;
    FILE *memory = open_memstream(&bytes, &len);
    const bool stored = memory != nullptr && store(memory) == 0;
    if (memory != nullptr)
        fclose(memory);
    if (stored)
        out.assign(bytes, bytes + len);
    free(bytes);
    return stored;
}

} // namespace

bool write_at(int fd, const uint8_t *data, size_t len, off_t at) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n =
            pwrite(fd, data + done, std::min(len - done, file_write_size), at + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool write_cksum_at(int fd, off_t at, const skorva_cksum &cksum) {
    std::vector<uint8_t> record;
    if (!bytes_of([&](FILE *f) { return skorva_store_cksum(f, &cksum); }, record)) {
        errno = ENOMEM;
        return false;
    }
    return write_at(fd, record.data(), record.size(), at);
}

bool archive_writer::put_signature() {
    clearerr(out_);
    heads_failed_ = skorva_heads_start(&heads_) != 0;
    return skorva_try_put_header(out_) == 0;
}

bool archive_writer::put_node(const skorva_node &node) {
    if (node.filetype.tag != regular)
        return write_head(node, 0, nullptr);
    return put_head(node) &&
           put_contents(node.filetype.file.data, (size_t)node.filetype.file.len.val);
}

bool archive_writer::put_head(const skorva_node &node) {
    assert(node.filetype.tag == regular);
    return write_head(node, 0, nullptr);
}

bool archive_writer::put_contents(const uint8_t *data, size_t len) {
    return len == 0 || skorva_store_chunk(out_, nullptr, data, len) == 0;
}

bool archive_writer::put_head_later(const skorva_node &node, std::shared_ptr<const cksum_slot> slot,
                                    off_t *cksum_at) {
    assert(node.filetype.tag == regular && seekable_);
    *cksum_at = -1;
    const size_t digest_bytes = skorva_digest_size(node.filetype.file.cksum.tag);
    if (digest_bytes == 0)
        return write_head(node, 0, nullptr);
    const size_t placeholder = 1 + digest_bytes;
    if (!write_head(node, placeholder, std::move(slot)))
        return false;
    *cksum_at = ftello(out_) - (off_t)placeholder;
    return *cksum_at >= 0;
}

bool archive_writer::skip_contents(uint64_t len, off_t *at) {
    assert(seekable_);
    clearerr(out_);
    if (fflush(out_) != 0)
        return false;
    *at = ftello(out_);
    return *at >= 0 && fseeko(out_, (off_t)len, SEEK_CUR) == 0;
}

bool archive_writer::put_seal(bool *signed_it) {
    clearerr(out_);
    *signed_it = signer_ == nullptr;
    feed_held(true);
    if (heads_failed_)
        return skorva_store_end(out_) == 0; // no digest to seal with: the plain end
    skorva_seal seal;
    skorva_heads_finish(&heads_, &seal);
    if (signer_ != nullptr)
        *signed_it = skorva_seal_sign(&seal, signer_) == 0;
    return skorva_store_seal(out_, &seal) == 0;
}

void archive_writer::hold(std::vector<uint8_t> bytes, std::shared_ptr<const cksum_slot> slot) {
    held_bytes_ += bytes.size();
    held_.push_back(held{std::move(bytes), std::move(slot)});
    // While one file is digested, the heads after it are not held without
    // end: past the limit the writer waits for its checksum. The first held
    // is always a slot, since heads are held only behind one.
    while (held_bytes_ > held_limit && held_.front().slot) {
        held_.front().slot->wait();
        feed_held(false);
    }
}

void archive_writer::feed_held(bool wait) {
    while (!held_.empty()) {
        held &front = held_.front();
        if (front.slot) {
            if (!wait && !front.slot->filled())
                return;
            front.slot->wait();
            std::vector<uint8_t> record;
            const skorva_cksum cksum = front.slot->cksum();
            if (!bytes_of([&](FILE *f) { return skorva_store_cksum(f, &cksum); }, record))
                heads_failed_ = true;
            else if (!heads_failed_)
                skorva_heads_update(&heads_, record.data(), record.size());
        }
        if (!heads_failed_ && !front.bytes.empty())
            skorva_heads_update(&heads_, front.bytes.data(), front.bytes.size());
        held_bytes_ -= front.bytes.size();
        held_.pop_front();
    }
}

bool archive_writer::write_head(const skorva_node &node, size_t placeholder,
                                std::shared_ptr<const cksum_slot> slot) {
    assert((placeholder == 0) == (slot == nullptr));
    clearerr(out_);
    if (skorva_store_node_head(out_, &node) != 0)
        return false;
    if (heads_failed_)
        return true;
    if (placeholder == 0 && held_.empty()) {
        skorva_heads_add(&heads_, &node);
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!bytes_of([&](FILE *f) { return skorva_store_node_head(f, &node); }, bytes) ||
        bytes.size() < placeholder) {
        heads_failed_ = true;
        bytes.clear();
    }
    bytes.resize(bytes.size() - std::min(placeholder, bytes.size())); // the slot's record follows
    if (held_.empty()) {
        if (!heads_failed_)
            skorva_heads_update(&heads_, bytes.data(), bytes.size());
    } else if (!bytes.empty()) {
        hold(std::move(bytes), nullptr);
    }
    if (slot)
        hold({}, std::move(slot));
    return true;
}
