// The file-type record and the node record.
//
// A node record is: name record, uid, gid, mtime, the mode word (permission
// bits with the kind in bits 5 to 7), one kind byte that repeats the mode
// word's kind, and the kind's payload. The repeated kind lets a reader tell a
// damaged record before it trusts any payload length.
//
// The mode word, as this library writes it:
//   bits 0-4    mode bits 0-4            bits 8-11   mode bits 8-11
//   bits 5-7    the kind                 bits 12-14  mode bits 5-7 (0040, 0100, 0200)
//   bit 15      set: bits 12-14 carry mode bits 5-7
// Earlier writers left bits 12-15 zero and so lost 0040, 0100 and 0200. Such
// a word reads as it always did, and the loaded mode carries
// skorva_mode_partial to say that those three bits are unknown; writing such a
// node gives the earlier word again, so a copied record keeps its meaning.
#include "skorva.h"

#include "transfer.h"

#include <cstdlib>

static constexpr uint16_t kind_bits = 0xE0;
static constexpr unsigned kind_shift = 5;
static constexpr uint16_t whole_word = 0x8000;    // bit 15 of the word
static constexpr uint16_t moved_bits = 0x7000;    // bits 12-14 of the word
static constexpr unsigned moved_shift = 12 - 5;   // mode bits 5-7 to word bits 12-14
static constexpr uint16_t in_place_bits = 0x0F1F; // mode bits kept where they are

static constexpr bool is_kind(uint32_t tag) {
    return tag <= reserved;
}

// File-type record -----------------------------------------------------------------

// The kind byte and payload of `ft`, a kind of at most 7, to a sink.
static int store_filetype_to(const record_sink *sink, const skorva_ftype *ft) {
    const uint8_t kind = (uint8_t)ft->tag;
    if (put(sink, &kind, 1) != 1)
        return 1;
    switch (ft->tag) {
    case regular: {
        const skorva_file &file = ft->file;
        if (put(sink, &file.len.val, 8) != 8 || store_cksum_to(sink, &file.cksum) != 0)
            return 1;
        const uint64_t len = file.len.val;
        return len == 0 || put(sink, file.data, len) == len ? 0 : 1;
    }
    case hardlink:
    case softlink:
        return store_filename_to(sink, &ft->target);
    case character:
    case block:
        return store_device_to(sink, &ft->dev);
    default:
        return 0; // directory, fifo, reserved: no payload
    }
}

int skorva_store_filetype(FILE *stream, const skorva_ftype *ft) {
    if (!is_kind(ft->tag))
        return 0;
    const record_sink sink = file_sink(stream);
    return store_filetype_to(&sink, ft);
}

// The payload of `kind` (at most 7) up to a regular file's contents: all of
// it for every other kind. A regular file gets `len` and `cksum`, `data`
// null. Results of the payload readers.
static int load_payload_head(const skorva_source *source, skorva_filetype kind, skorva_ftype *ft) {
    ft->tag = kind;
    switch (kind) {
    case regular: {
        skorva_file &file = ft->file;
        file.data = nullptr;
        if (take(source, &file.len.val, 8) != 8)
            return 1;
        return load_cksum_from(source, &file.cksum) == 0 ? 0 : 1;
    }
    case hardlink:
    case softlink:
        return load_filename_from(source, &ft->target);
    case character:
    case block:
        return load_device_from(source, &ft->dev);
    default:
        return 0;
    }
}

int skorva_load_filetype(FILE *stream, skorva_filetype kind, skorva_ftype *ft) {
    if (!is_kind(kind))
        return 0;
    if (kind == regular) {
        ft->tag = kind;
        return skorva_load_file(stream, &ft->file);
    }
    const skorva_source source = file_source(stream);
    return load_payload_head(&source, kind, ft);
}

// Mode word ----------------------------------------------------------------------------

skorva_filetype skorva_filetype_from_mode(u16 word) {
    return (skorva_filetype)((word.val & kind_bits) >> kind_shift);
}

u16 skorva_derive_mode(u16 mode, const skorva_ftype *ft) {
    const uint16_t kind = (uint16_t)((ft->tag & 7u) << kind_shift);
    if ((mode.val & skorva_mode_partial) != 0) // the earlier word, as it was read
        return u16{(uint16_t)((mode.val & ~kind_bits & ~skorva_mode_partial) | kind)};
    const uint16_t moved = (uint16_t)((mode.val & kind_bits) << moved_shift);
    return u16{(uint16_t)(whole_word | moved | kind | (mode.val & in_place_bits))};
}

u16 skorva_mode_from_word(u16 word) {
    if ((word.val & whole_word) == 0)
        return u16{(uint16_t)((word.val & ~kind_bits) | skorva_mode_partial)};
    const uint16_t moved = (uint16_t)((word.val & moved_bits) >> moved_shift);
    return u16{(uint16_t)(moved | (word.val & in_place_bits))};
}

// Node record ----------------------------------------------------------------------------

// The fields every record begins with: name, uid, gid, mtime and mode word.
// 0, or 2 for a short write.
static int store_fields(const record_sink *sink, const skorva_node *node) {
    if (store_filename_to(sink, &node->name) != 0)
        return 2;
    if (put(sink, &node->uid.val, 4) != 4)
        return 2;
    if (put(sink, &node->gid.val, 4) != 4)
        return 2;
    if (put(sink, &node->mtime.val, 8) != 8)
        return 2;
    const u16 word = skorva_derive_mode(node->mode, &node->filetype);
    if (put(sink, &word.val, 2) != 2)
        return 2;
    return 0;
}

int skorva_store_node(FILE *stream, const skorva_node *node) {
    if (!is_kind(node->filetype.tag))
        return 2; // a record without its kind byte would derail every reader
    const record_sink sink = file_sink(stream);
    const int rc = store_fields(&sink, node);
    if (rc != 0)
        return rc;
    return store_filetype_to(&sink, &node->filetype);
}

int store_node_head_to(const record_sink *sink, const skorva_node *node) {
    if (!is_kind(node->filetype.tag))
        return 2;
    const int rc = store_fields(sink, node);
    if (rc != 0)
        return rc;
    if (node->filetype.tag != regular)
        return store_filetype_to(sink, &node->filetype);
    // The file-type record up to the contents, mapped as its writer maps it.
    const uint8_t kind = regular;
    const skorva_file &file = node->filetype.file;
    if (put(sink, &kind, 1) != 1 || put(sink, &file.len.val, 8) != 8 ||
        store_cksum_to(sink, &file.cksum) != 0)
        return 1;
    return 0;
}

int skorva_store_node_head_to(const skorva_sink *sink, const skorva_node *node) {
    return store_node_head_to(sink, node);
}

int skorva_store_node_head(FILE *stream, const skorva_node *node) {
    const record_sink sink = file_sink(stream);
    return store_node_head_to(&sink, node);
}

// The fields up to and including the kind byte, into an empty node; the kind
// in `kind`. Results as skorva_load_node for those fields.
static int load_fields(const skorva_source *source, skorva_node *node, skorva_filetype *kind) {
    const int rc = load_filename_from(source, &node->name);
    if (rc != 0)
        return rc;
    if (take(source, &node->uid.val, 4) != 4)
        return 2;
    if (take(source, &node->gid.val, 4) != 4)
        return 2;
    if (take(source, &node->mtime.val, 8) != 8)
        return 2;
    u16 word;
    if (take(source, &word.val, 2) != 2)
        return 2;
    *kind = skorva_filetype_from_mode(word);
    node->mode = skorva_mode_from_word(word);

    // Kind byte: it must repeat the mode word's kind.
    uint8_t stored;
    if (take(source, &stored, 1) != 1)
        return 1;
    if (stored != (uint8_t)*kind)
        return 2;
    return 0;
}

int skorva_load_node(FILE *stream, skorva_node *node) {
    const skorva_source source = file_source(stream);
    skorva_filetype kind;
    const int rc = load_fields(&source, node, &kind);
    if (rc != 0)
        return rc;
    return skorva_load_filetype(stream, kind, &node->filetype);
}

int skorva_load_node_head_from(const skorva_source *source, skorva_node *node) {
    skorva_filetype kind;
    const int rc = load_fields(source, node, &kind);
    if (rc != 0)
        return rc;
    return load_payload_head(source, kind, &node->filetype);
}

int skorva_load_node_head(FILE *stream, skorva_node *node) {
    const skorva_source source = file_source(stream);
    return skorva_load_node_head_from(&source, node);
}

// The end node ----------------------------------------------------------------------

int skorva_store_end(FILE *stream) {
    skorva_node end{};
    end.filetype.tag = reserved;
    // It has no permission bits to lose: its word stays 0x00E0, as every
    // earlier writer made it, so that earlier readers still find the end.
    end.mode.val = skorva_mode_partial;
    return skorva_store_node(stream, &end);
}

bool skorva_is_end_node(const skorva_node *node) {
    // Both words a writer has used, 0x00E0 and 0x80E0, carry no permission bit.
    return node->filetype.tag == reserved && node->name.len.val == 0 && node->uid.val == 0 &&
           node->gid.val == 0 && node->mtime.val == 0 &&
           (node->mode.val & ~skorva_mode_partial) == 0;
}

void skorva_node_deinit(skorva_node *node) {
    if (node == nullptr)
        return;
    if (node->name.name != nullptr)
        skorva_filename_deinit(&node->name);
    switch (node->filetype.tag) {
    case regular:
        skorva_file_deinit(&node->filetype.file);
        break;
    case hardlink:
    case softlink:
        if (node->filetype.target.name != nullptr)
            skorva_filename_deinit(&node->filetype.target);
        break;
    default:
        break;
    }
    free(node);
}
