/*
 * Hands the command line to main_entry and returns its exit code.
 */
#include "quenvor_sim/cli.hpp"

int main(int argc, char** argv) { return quenvor_sim::cli::main_entry(argc, argv); }
