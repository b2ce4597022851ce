/*
 * Turns the library's results into C++ strings: an entry's normalised name, and a report's reason
 * with its subject escaped.
 */
#include "extractor.h"

#include <cstring>

#include "report.h"

std::optional<std::string> extracted_name(std::string_view stored, const char **why) {
    std::string name(stored.size(), '\0');
    size_t len = 0;
    const int rc = skorva_normalise_name(stored.data(), stored.size(), name.data(), &len, why);
    // Running out of memory ends the process here, so nullopt means only that the name was
    // refused.
    if (rc == -1)
        exit_out_of_memory();
    if (rc != 0)
        return std::nullopt;
    name.resize(len);
    return name;
}

std::string report_why(const skorva_extract_report &r) {
    std::string why = r.why;
    if (r.subject != nullptr)
        why += printable(std::string_view(r.subject, r.subject_len));
    why += r.why_end;
    if (r.error != 0) {
        why += ": ";
        why += strerror(r.error);
    }
    return why;
}
