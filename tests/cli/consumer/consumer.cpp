// Writes the signature and an empty directory node to standard output.
#include <skorva/skorva.h>

int main() {
    skorva_node node{};
    node.filetype.tag = directory;
    return skorva_try_put_header(stdout) != 0 || skorva_store_node(stdout, &node) != 0;
}
