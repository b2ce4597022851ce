// The small records of the archive format: the stream signature, the checksum
// record, the file payload record, and the name and device records.
//
// Every record is written and read field by field, one stream transfer per
// field, and each short transfer is mapped to its result code right where it
// happens. Nothing here positions or closes a caller's stream.
#include "skorva.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>

#include "digest_backend.h"
#include "format.h"
#include "io.h"
#include "transfer.h"

// Sources and sinks over a stream -------------------------------------------------

static size_t fread_some(void *context, void *buffer, size_t n) {
    return fread(buffer, 1, n, static_cast<FILE *>(context));
}

static size_t fwrite_some(void *context, const void *buffer, size_t n) {
    return fwrite(buffer, 1, n, static_cast<FILE *>(context));
}

skorva_source file_source(FILE *stream) {
    return skorva_source{fread_some, stream};
}

record_sink file_sink(FILE *stream) {
    return record_sink{fwrite_some, stream};
}

// Stream header ----------------------------------------------------------------

int skorva_try_put_header(FILE *stream) {
    return fwrite(archive_signature, 1, sizeof archive_signature, stream) ==
                   sizeof archive_signature
               ? 0
               : 1;
}

int skorva_check_header_from(const skorva_source *source) {
    uint8_t got[sizeof archive_signature];
    if (take(source, got, sizeof got) != sizeof got)
        return 1;
    return memcmp(got, archive_signature, sizeof got) == 0 ? 0 : 2;
}

int skorva_check_header(FILE *stream) {
    const skorva_source source = file_source(stream);
    return skorva_check_header_from(&source);
}

// Checksum record ----------------------------------------------------------------

static constexpr bool is_algorithm(uint32_t tag) {
    return tag <= skip;
}

int skorva_store_cksum_to(const skorva_sink *sink, const skorva_cksum *cksum) {
    return store_cksum_to(sink, cksum);
}

int store_cksum_to(const record_sink *sink, const skorva_cksum *cksum) {
    if (!is_algorithm(cksum->tag))
        return 1;
    const uint8_t tag = (uint8_t)cksum->tag;
    if (put(sink, &tag, 1) != 1)
        return 1;
    const size_t n = skorva_digest_size(cksum->tag);
    if (n > 0 && put(sink, cksum->sum.sha256, n) != n)
        return 1;
    return 0;
}

int skorva_store_cksum(FILE *stream, const skorva_cksum *cksum) {
    const record_sink sink = file_sink(stream);
    return store_cksum_to(&sink, cksum);
}

int load_cksum_from(const skorva_source *source, skorva_cksum *cksum) {
    uint8_t tag;
    if (take(source, &tag, 1) != 1)
        return 1;
    if (!is_algorithm(tag))
        return 2; // a damaged record: leave the caller's record as it was
    cksum->tag = (skorva_algorithm)tag;
    const size_t n = skorva_digest_size(cksum->tag);
    if (n > 0 && take(source, cksum->sum.sha256, n) != n)
        return 1;
    return 0;
}

int skorva_load_cksum(FILE *stream, skorva_cksum *cksum) {
    const skorva_source source = file_source(stream);
    return load_cksum_from(&source, cksum);
}

// File payload record --------------------------------------------------------------

// Read the whole of `stream` (`len` bytes) into a new buffer of the record.
static int read_contents(FILE *stream, skorva_file *file) {
    const uint64_t len = file->len.val;
    file->data = nullptr;
    if (len == 0)
        return 0; // an empty file needs no buffer
    file->data = (uint8_t *)malloc(len);
    if (file->data == nullptr)
        return -1;
    if (fread(file->data, 1, len, stream) != len) {
        free(file->data);
        file->data = nullptr;
        return 1;
    }
    return 0;
}

// The regular file at `path`, opened for reading as a stream: never through a
// final symbolic link, never waiting for a pipe's writer, and only when the
// descriptor's own status shows a regular file (a name swapped for a pipe or
// a device in the meantime is not read). Its size, by that status, in
// `size`. Null when it is anything else.
static FILE *open_regular(const char *path, uint64_t *size) {
    int fd;
    struct stat st;
    if (skorva_open_regular(AT_FDCWD, path, nullptr, &fd, &st) != 0)
        return nullptr;
    *size = (uint64_t)st.st_size;
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr)
        close(fd);
    return stream;
}

int skorva_file_init(const char *path, skorva_file *file, skorva_algorithm algorithm) {
    uint64_t size;
    FILE *stream = open_regular(path, &size);
    if (stream == nullptr)
        return 2;
    // The contents go straight into their own buffer in one read: a stream
    // buffer would only cost a copy and system calls.
    setvbuf(stream, nullptr, _IONBF, 0);
    file->len.val = size;
    const int rc = read_contents(stream, file);
    fclose(stream);
    if (rc != 0)
        return rc;
    return compute_cksum(file, algorithm);
}

void skorva_file_deinit(skorva_file *file) {
    if (file->data != nullptr)
        free(file->data);
}

int skorva_store_file(FILE *stream, const skorva_file *file) {
    if (try_put_u64(stream, &file->len) != 8)
        return 1;
    if (skorva_store_cksum(stream, &file->cksum) != 0)
        return 1;
    const uint64_t len = file->len.val;
    if (len > 0 && fwrite(file->data, 1, len, stream) != len)
        return 1;
    return 0;
}

// The one diagnostic --------------------------------------------------------------

void skorva_diagnostic_to_stderr(const skorva_diagnostic *diagnostic, void *) {
    fputs(diagnostic->text, stderr);
}

static std::atomic<skorva_diagnostic_sink> diagnostic_sink{skorva_diagnostic_to_stderr};
static std::atomic<void *> diagnostic_context{nullptr};

void skorva_set_diagnostic_sink(skorva_diagnostic_sink sink, void *context) {
    diagnostic_context.store(context);
    diagnostic_sink.store(sink);
}

static void report_short_contents(uint64_t got, uint64_t expected) {
    const skorva_diagnostic_sink sink = diagnostic_sink.load();
    if (sink == nullptr)
        return;
    char text[96];
    snprintf(text, sizeof text,
             "Error reading file:\n    length: %" PRIu64 "\n    expected: %" PRIu64 "\n", got,
             expected);
    const skorva_diagnostic diagnostic{text, got, expected};
    sink(&diagnostic, diagnostic_context.load());
}

int skorva_load_file(FILE *stream, skorva_file *file) {
    if (try_get_u64(stream, &file->len) != 8)
        return 1;
    if (skorva_load_cksum(stream, &file->cksum) != 0)
        return 1;
    const uint64_t len = file->len.val;
    uint8_t *data = nullptr;
    if (len > 0) {
        data = (uint8_t *)malloc(len);
        if (data == nullptr) {
            file->data = nullptr;
            return -1;
        }
        const size_t got = fread(data, 1, len, stream);
        if (got != len) {
            report_short_contents(got, len);
            free(data);
            file->data = nullptr;
            return 1;
        }
    }
    file->data = data;
    if (skorva_validate_cksum(file) != 0) {
        free(data);
        file->data = nullptr;
        return 1;
    }
    return 0;
}

// Name record ----------------------------------------------------------------------

void skorva_filename_init(char *name, skorva_filename *filename) {
    // A name that does not fit the 16-bit length keeps its first name_max
    // bytes; callers that must not lose a byte refuse such names before this
    // point.
    const size_t len = strlen(name);
    filename->name = name;
    filename->len.val = (uint16_t)std::min(len, name_max);
}

void skorva_filename_deinit(skorva_filename *filename) {
    if (filename->name != nullptr)
        free(filename->name);
}

int store_filename_to(const record_sink *sink, const skorva_filename *filename) {
    if (put(sink, &filename->len.val, 2) != 2)
        return 2;
    const size_t len = filename->len.val;
    if (len > 0 && put(sink, filename->name, len) != len)
        return 2;
    return 0;
}

int skorva_store_filename(FILE *stream, const skorva_filename *filename) {
    const record_sink sink = file_sink(stream);
    return store_filename_to(&sink, filename);
}

int load_filename_from(const skorva_source *source, skorva_filename *filename) {
    u16 count;
    if (take(source, &count.val, 2) != 2)
        return 2;
    filename->len = count;
    if (count.val == 0) {
        filename->name = nullptr; // an empty name needs no buffer
        return 0;
    }
    char *name = (char *)malloc(count.val);
    if (name == nullptr)
        return -1;
    if (take(source, name, count.val) != count.val) {
        free(name);
        return 2;
    }
    filename->name = name;
    return 0;
}

int skorva_load_filename(FILE *stream, skorva_filename *filename) {
    const skorva_source source = file_source(stream);
    return load_filename_from(&source, filename);
}

// Device record ----------------------------------------------------------------------

void skorva_device_init(uint64_t dev, skorva_device *device) {
    device->major.val = gnu_dev_major(dev);
    device->minor.val = gnu_dev_minor(dev);
}

int store_device_to(const record_sink *sink, const skorva_device *device) {
    if (put(sink, &device->major.val, 4) != 4)
        return 1;
    if (put(sink, &device->minor.val, 4) != 4)
        return 1;
    return 0;
}

int skorva_try_put_device(FILE *stream, const skorva_device *device) {
    const record_sink sink = file_sink(stream);
    return store_device_to(&sink, device);
}

int load_device_from(const skorva_source *source, skorva_device *device) {
    if (take(source, &device->major.val, 4) != 4)
        return 1;
    if (take(source, &device->minor.val, 4) != 4)
        return 1;
    return 0;
}

int skorva_try_get_device(FILE *stream, skorva_device *device) {
    const skorva_source source = file_source(stream);
    return load_device_from(&source, device);
}
