/*
 * Hands the command line to Execute, whose result becomes the exit status.
 */
#include "cmd/execute.h"

int main(int argc, char** argv) { return tavo::cmd::Execute(argc, argv); }
