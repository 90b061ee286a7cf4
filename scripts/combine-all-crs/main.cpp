#include "command_line.hpp"

int main(int argc, char** argv) { return crs::RunCommandLine(argc, argv); }
