/*
 * Hands the command line to runAgent and returns its exit status.
 */
#include "service/startup.h"

int main(int argc, char** argv) { return runAgent(argc, argv); }
