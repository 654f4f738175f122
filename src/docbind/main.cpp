// Docbind: binds the text files named in a list file into one help file.

#include <cstdio>

#include "docbind/help_builder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf(
            "\nDocbind 0.2\n"
            "Help utility to combine text files in one large help file.\n"
            "\n"
            "Syntax:\n"
            "\tDocbind <listfile> <helpfile>\n"
            "\n"
            "listfile: file containing a list of the files that have to be included\n"
            "helpfile: file to contain the output\n");
        return 0;
    }
    return tidyfat::docbind::ProcessListFile(argv[1], argv[2]);
}
