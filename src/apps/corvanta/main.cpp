#include <cstdlib>

#include "apps/corvanta/entry.hpp"

int main(int argc, char** argv) { return corvanta::apps::cli::cli_main(argc, argv); }
