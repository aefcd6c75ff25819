// Writes the production content security policy the shell sends with its
// pages (before the script hashes of the embedded front end are added), so
// the front end's browser tests serve the page under exactly that text.
//
//   tolvek_page_policy <output file>
#include <cstdio>
#include <fstream>

#include "content_policy.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tolvek_page_policy <output file>\n", stderr);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << tolvek::app::production_policy().text() << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "tolvek_page_policy: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
