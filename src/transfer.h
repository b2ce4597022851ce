// Byte transfers of the record readers and writers, private to the library.
//
// Every record is read from a skorva_source and written to a sink, one
// transfer per field; the stream functions of skorva.h hand these a source
// or sink over their FILE, whose transfers are exactly one fread or fwrite.
// So a record has one reader and one writer, whatever carries its bytes.
#ifndef SKORVA_TRANSFER_H
#define SKORVA_TRANSFER_H

#include <cstddef>
#include <cstdio>

#include "skorva.h"

// Where records are written (skorva.h).
using record_sink = skorva_sink;

inline size_t take(const skorva_source *source, void *buffer, size_t n) {
    return source->read(source->context, buffer, n);
}
inline size_t put(const record_sink *sink, const void *buffer, size_t n) {
    return sink->write(sink->context, buffer, n);
}

// A source that freads, and a sink that fwrites, `stream`.
skorva_source file_source(FILE *stream);
record_sink file_sink(FILE *stream);

// The records of skorva.h over a source or sink, with the results of their
// stream functions.
int load_cksum_from(const skorva_source *source, skorva_cksum *cksum);
int store_cksum_to(const record_sink *sink, const skorva_cksum *cksum);
int load_filename_from(const skorva_source *source, skorva_filename *filename);
int store_filename_to(const record_sink *sink, const skorva_filename *filename);
int load_device_from(const skorva_source *source, skorva_device *device);
int store_device_to(const record_sink *sink, const skorva_device *device);
// A node's head (skorva_store_node_head) to a sink.
int store_node_head_to(const record_sink *sink, const skorva_node *node);

#endif
