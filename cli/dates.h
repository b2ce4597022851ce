// The values create takes for times and owners: dates as tar users write
// them, and user and group names of this system.
#ifndef SKORVA_CLI_DATES_H
#define SKORVA_CLI_DATES_H

#include <cstdint>
#include <optional>
#include <string>

// Seconds since the epoch for `text`: `@SECONDS` or plain SECONDS, a date
// `YYYY-MM-DD[THH:MM[:SS]]` (a space may stand for the `T`) in UTC or with a
// `Z` or `+HH:MM` / `-HH:MM` offset, or, for a value that starts with '/' or
// '.', the modification time of that file (links followed). Times before
// the epoch cannot be stored. nullopt with `why` set when `text` is none of
// these.
std::optional<uint64_t> parse_date(const std::string &text, std::string *why);

// The id a `--owner` or `--group` value names: a number from 0 to
// 4294967295, or the name of a user (group) of this system. nullopt with
// `why` set otherwise.
std::optional<uint32_t> parse_owner(const std::string &text, std::string *why);
std::optional<uint32_t> parse_group(const std::string &text, std::string *why);

#endif
