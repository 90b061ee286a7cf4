#include "combine_run.hpp"

int main() { return crs::RunCombine(); }
