#include "imgfile/imgfile.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s inputfile outputfile\n", argc > 0 ? argv[0] : "discconv");
        return 1;
    }
    return imgfile_create_from_source(argv[1], argv[2]) ? 0 : 1;
}
