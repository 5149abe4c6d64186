#ifndef GENOME_H
#define GENOME_H

class Genome {
public:
    float value;

    Genome();
    explicit Genome(float value);
};

// Every random genome value of the program is made from one output of libc's rand:
// converted to float first (round to nearest), then divided by 2^31 in float. The
// largest outputs round up to 2^31, so 1.0 itself can come out.
float unitValueFromRandOutput(int randOutput);

// The next output of the run's generator, from 0 to 2^31 - 1: libc's rand, except in a build
// that defines COOPERATION_GLIBC_RANDOM (the page's, whose C library has another rand), where it
// is the program's own generator of glibc's algorithm (GlibcRandom.h). Every draw of a run
// takes it.
int nextRandOutput();
// Seeds that generator as srand seeds rand.
void seedRandOutputs(unsigned int seed);

// Draws the next value of that generator (seeded by --seed, else never) as a unit value.
float randomUnitValue();

#endif
