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

// Draws the next value of libc's generator (seeded by --seed, else never) as a unit value.
float randomUnitValue();

#endif
