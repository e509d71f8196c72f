/*
 * Hands the command line to Execute, whose result becomes the exit status.
 */
#include "services/mirroring/cmd/cmd.h"

int main(int argc, char** argv) { return vexmor::mirroring::cmd::Execute(argc, argv); }
