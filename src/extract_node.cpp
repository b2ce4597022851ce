// A node handed to an extractor through the record layer's untyped entry
// point: the record layer itself knows nothing of extraction.
#include "extract.h"
#include "skorva.h"

int skorva_extract_node(void *a, void *b) {
    if (a == nullptr || b == nullptr)
        return 2; // nothing extracted is no success
    return skorva_extractor_put(static_cast<skorva_extractor *>(b),
                                static_cast<const skorva_node *>(a));
}
