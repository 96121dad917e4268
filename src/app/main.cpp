/*
 * Hands the command line unchanged to runProgram and answers its status as the exit code.
 */
#include "app/Startup.h"

int main(int argc, char** argv) { return qbm::app::runProgram(argc, argv); }
