/*
 * Process entry point; worker_main's return value becomes the exit status.
 */
#include "quenvor_worker/runtime/worker.hpp"

int main(int argc, char** argv) { return quenvor_worker::runtime::worker_main(argc, argv); }
