// Extended attributes as getfattr -d -m- prints them, for list and compare.
#ifndef SKORVA_CLI_XATTR_TEXT_H
#define SKORVA_CLI_XATTR_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "extension.h"

// A value: a quoted text when it is printable ASCII (one trailing NUL
// dropped; '"' and '\\' escaped, and "" for an empty value), otherwise 0s
// and the value in base64.
std::string xattr_value_text(const uint8_t *value, size_t size);
// NAME=VALUE, the name's unprintable bytes as \NNN.
std::string xattr_text(const skorva_xattr &x);

#endif
