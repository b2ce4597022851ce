// Messages on standard error, `skorva: WHAT: WHY`, and the exit status they
// lead to. Names from archives and trees may hold any byte; they are shown
// with control bytes and backslashes escaped so that no name can move the
// cursor, end a line early or pass for another.
#ifndef SKORVA_CLI_REPORT_H
#define SKORVA_CLI_REPORT_H

#include <string>
#include <string_view>

#include "skorva.h"

// Exit statuses of the command.
enum exit_status : int { exit_ok = 0, exit_data = 1, exit_usage = 2 };

// `s` with bytes below 0x20, 0x7F and '\' written as C escapes.
std::string printable(std::string_view s);

// Print `skorva: WHAT: WHY` (WHAT escaped) on standard error.
void report(std::string_view what, std::string_view why);
// As report(), with the text of errno value `err` as WHY.
void report_errno(std::string_view what, int err);
// As report(), with `why: <text of err>`.
void report_errno(std::string_view what, std::string_view why, int err);
// Print `skorva: TEXT` for a message about the run as a whole.
void note(std::string_view text);

// Flush standard output. False, with a message, when anything written to it
// failed (a full disk, a closed pipe), now or before.
bool finish_standard_output();

// The library's diagnostic as a message of the command: set once in main.
void report_library_diagnostic(const skorva_diagnostic *diagnostic, void *context);

#endif
