/*
 * Serialises the head of each node into memory, appends it to a stdio stream and feeds the same
 * bytes to the running digest behind the seal. When a checksum is still being computed elsewhere,
 * its slot and the heads after it wait in a queue, which later heads, settle and put_seal drain in
 * archive order. put_signature has to come first because it starts that digest, and put_seal last
 * because it finishes it. Losing the digest does not fail the writes; it only changes how the
 * archive ends.
 */
#include "writer.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "digest.h"
#include "io.h"
#include "stream.h"

namespace {

// A sink that appends to a byte vector.
size_t append_bytes(void *context, const void *buffer, size_t n) {
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    out->insert(out->end(), (const uint8_t *)buffer, (const uint8_t *)buffer + n);
    return n;
}

// The bytes of the checksum record `cksum`.
std::vector<uint8_t> cksum_bytes(const skorva_cksum &cksum) {
    // An empty result means that serialising failed; both callers test for it.
    std::vector<uint8_t> out;
    const skorva_sink sink{append_bytes, &out};
    if (skorva_store_cksum_to(&sink, &cksum) != 0)
        out.clear();
    return out;
}

} // namespace

bool write_cksum_at(int fd, off_t at, const skorva_cksum &cksum) {
    const std::vector<uint8_t> record = cksum_bytes(cksum);
    if (record.empty()) {
        errno = EINVAL;
        return false;
    }
    return write_all_at(fd, record.data(), record.size(), (uint64_t)at);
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
    // With no digest to wait for, the slot is dropped and nothing is held.
    if (digest_bytes == 0)
        return write_head(node, 0, nullptr);
    // A 32-byte digest makes a 33-byte placeholder; if the stream then stands at 1000, the record
    // belongs at 967. That offset must not be written before skip_contents has flushed the stream,
    // or the buffered placeholder would land on top of the real record.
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
    // Draining can itself set heads_failed_, so it comes before the test.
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
        // This may release several entries, up to the next unfilled slot, so the loop looks at the
        // front again.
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
            const std::vector<uint8_t> record = cksum_bytes(front.slot->cksum());
            // The failure is permanent, but the queue is still emptied so that held_bytes_ stays
            // right.
            if (record.empty())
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
    // The head is serialised once: the bytes written are the bytes sealed.
    head_.clear();
    const skorva_sink sink{append_bytes, &head_};
    // The size check also keeps the subtraction below from wrapping around.
    if (skorva_store_node_head_to(&sink, &node) != 0 || head_.size() < placeholder)
        return false;
    if (fwrite(head_.data(), 1, head_.size(), out_) != head_.size())
        return false;
    if (heads_failed_)
        return true;
    // A 120-byte head with a 33-byte placeholder is written whole, but only 87 bytes go to the
    // seal now.
    const size_t sealed = head_.size() - placeholder; // the slot's record follows
    if (held_.empty())
        skorva_heads_update(&heads_, head_.data(), sealed);
    else if (sealed > 0)
        hold(std::vector<uint8_t>(head_.begin(), head_.begin() + (ptrdiff_t)sealed), nullptr);
    // Queued after the head's own bytes, so the real record is digested exactly where the
    // placeholder stands.
    if (slot)
        hold({}, std::move(slot));
    return true;
}
