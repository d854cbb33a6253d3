// vestral-registry dump: prints the registry's descriptors, route tables and word-anchor map.
#include <cstdio>
#include <string_view>

#include "registry/registry_dump.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "dump") {
        std::fputs("usage: vestral-registry dump\n", stderr);
        return 2;
    }
    auto dump = vestral::registry::registry_dump_text();
    if (!dump) {
        std::fprintf(stderr, "%s\n", dump.error().c_str());
        return 1;
    }
    std::fwrite(dump->data(), 1, dump->size(), stdout);
    return 0;
}
