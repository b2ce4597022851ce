// Messages on standard error, `skorva: WHAT: WHY`, and the exit status they
// lead to. Names from archives and trees may hold any byte; they are shown
// with control bytes and backslashes escaped so that no name can move the
// cursor, end a line early or pass for another.
#ifndef SKORVA_CLI_REPORT_H
#define SKORVA_CLI_REPORT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "printable.h"
#include "skorva.h"

// Exit statuses of the command.
enum exit_status : int { exit_ok = 0, exit_data = 1, exit_usage = 2 };

// A size as ls -lh shows it: bytes below 1024, else rounded up in K, M, G,
// T, P or E (powers of 1024), with one decimal below 10 (`1.5K`, `12M`).
std::string human_size(uint64_t size);

// Report that the contents of entry `name` differ from their digest.
void report_bad_contents(const std::string &name);

// Print `skorva: WHAT: WHY` (WHAT escaped) on standard error.
void report(std::string_view what, std::string_view why);
// As report(), with the text of errno value `err` as WHY.
void report_errno(std::string_view what, int err);
// As report(), with `why: <text of err>`.
void report_errno(std::string_view what, std::string_view why, int err);
// Print `skorva: TEXT` for a message about the run as a whole.
void note(std::string_view text);

// Called around every message of report() and note(), from any thread: a
// progress line removes itself and keeps off while the message prints.
// One set at a time, which must outlive its use; null (the default) calls
// nothing. Set and unset while no other thread prints a message.
struct message_hooks {
    void (*before)(void *context);
    void (*after)(void *context);
    void *context;
};
void set_message_hooks(const message_hooks *hooks);

// True when a write on standard output failed; call it right after writing,
// while errno still tells why.
bool standard_output_failed();
// Flush standard output. False, with a message, when anything written to it
// failed (a full disk, a closed pipe), now or before.
bool finish_standard_output();

// Out of memory. The command does not go on once an allocation of its own
// failed: from handle_out_of_memory() on, a failed operator new in any
// thread prints `skorva: WHAT: out of memory`, runs the emergency cleanup
// and ends the process, with status 1 once an entry was done for good (see
// note_entry_done), else 2. No exception is thrown, so no thread ends in
// std::terminate and nothing half-done is carried on. Allocations that can
// fail alone (a file's contents, through the library) are still reported
// for their entry by the code that makes them. `what` names the command (a
// string that lives as long as the process); set once in main.
void handle_out_of_memory(const char *what);
// Async-signal-safe work that an ending at once must not skip, such as
// removing a temporary; null for none.
void set_emergency_cleanup(void (*cleanup)());
// An entry was done for good (extracted): an out of memory ends with 1.
void note_entry_done();
// The ending described above, for a failure that is known to be memory
// without a failed operator new (a thread that cannot get its stack).
[[noreturn]] void exit_out_of_memory();
// The same ending for a failure that nothing can go on without, such as a
// digest the crypto library cannot make: `skorva: WHAT: WHY`.
[[noreturn]] void exit_failure(const char *why);

// The library's diagnostic as a message of the command: set once in main.
void report_library_diagnostic(const skorva_diagnostic *diagnostic, void *context);

#endif
