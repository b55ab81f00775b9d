/*
 * Hands the arguments to runTool and exits with its result.
 */
#include "tool/cli.h"

int main(int argc, char** argv) { return tavotool::runTool(argc, argv); }
