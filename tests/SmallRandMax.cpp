// Compiled, not run, by the suite: a C library whose rand stops at 32767 must not build the
// program. The unit sees this RAND_MAX because <cstdlib> is already included when it is.
#include <cstdlib>
#undef RAND_MAX
#define RAND_MAX 32767
#include "Genome.cpp"
