// The text of a key file, read whole and wiped once released.
#ifndef SKORVA_KEY_FILE_H
#define SKORVA_KEY_FILE_H

#include <cstddef>
#include <vector>

class key_file_text {
  public:
    key_file_text() = default;
    ~key_file_text();
    key_file_text(const key_file_text &) = delete;
    key_file_text &operator=(const key_file_text &) = delete;

    // Read the whole file at `path`, opened without becoming a terminal's;
    // false with errno set when it cannot be read or holds more than
    // max_size bytes (no key is that large).
    bool read(const char *path);
    const char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

    static constexpr size_t max_size = size_t{64} << 10;

  private:
    std::vector<char> bytes_; // never grown once read into: no copy is left unwiped
};

#endif
