/*
 * Runs the host on the linked module and returns its exit code.
 */
#include "host/host.h"

int main(int argc, char** argv) { return tavo_host_main(argc, argv, tavo_host_linked_module); }
