// The library's extractor as the command uses it: the names it extracts
// under, and its reports as the command's messages. extract and verify both
// go through here, so that what one refuses the other refuses in the same
// words.
#ifndef SKORVA_CLI_EXTRACTOR_H
#define SKORVA_CLI_EXTRACTOR_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extract.h"

struct ExtractorCloser {
    void operator()(skorva_extractor *ex) const { skorva_extractor_close(ex); }
};
using ExtractorPtr = std::unique_ptr<skorva_extractor, ExtractorCloser>;

// The name an entry stored as `stored` is extracted under; nullopt with
// `*why` set (a static text) when extraction refuses the name.
std::optional<std::string> extracted_name(std::string_view stored, const char **why);

// The WHY of a message about the extractor's report `r`: its reason with
// the subject shown escaped, then the text of its errno when it has one.
std::string report_why(const skorva_extract_report &r);

#endif
