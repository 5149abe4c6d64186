#ifndef GLIBC_RANDOM_H
#define GLIBC_RANDOM_H

#include <array>
#include <cstdint>

// glibc's rand, written from its published algorithm, for a build whose C library has another
// (the page's, in the browser), so that it follows the console program's run on glibc output for
// output. An additive feedback generator, r[i] = r[i-3] + r[i-31] modulo 2^32, whose first 31
// terms come from the seed by the multiplicative generator r[i] = 16807 r[i-1] modulo 2^31 - 1;
// the next three repeat the first three, the 310 outputs after them are discarded, and each
// output is its term shifted right by one bit.
class GlibcRandom {
public:
    // Unseeded, glibc's rand acts as if seeded with 1.
    explicit GlibcRandom(unsigned int seed = 1);

    // As srand: a seed of 0 acts as 1.
    void seed(unsigned int seed);
    // The next output, from 0 to 2^31 - 1.
    int next();

private:
    static constexpr unsigned int nrTerms = 31;

    std::uint32_t nextTerm();

    // The last 31 terms; the oldest, r[i-31], is the one the next term replaces.
    std::array<std::uint32_t, nrTerms> terms_;
    unsigned int oldest_;
};

#endif
