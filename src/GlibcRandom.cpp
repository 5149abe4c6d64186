#include "GlibcRandom.h"

GlibcRandom::GlibcRandom(unsigned int seed) : terms_(), oldest_(0)
{
    this->seed(seed);
}

void GlibcRandom::seed(unsigned int seed)
{
    constexpr std::int64_t modulus = 2147483647;
    constexpr int nrDiscarded = 310;
    const std::uint32_t first = seed == 0 ? 1U : seed;
    terms_[0] = first;
    // The seed enters the multiplicative generator as the signed 32-bit number it makes, so
    // seeds from 2^31 on start it from a negative value; each term is then its residue in
    // [0, 2^31 - 1).
    auto term = static_cast<std::int64_t>(static_cast<std::int32_t>(first));
    for (unsigned int index = 1; index < nrTerms; ++index) {
        term = (16807 * term) % modulus;
        if (term < 0) {
            term += modulus;
        }
        terms_[index] = static_cast<std::uint32_t>(term);
    }
    // r[31], r[32] and r[33] repeat r[0], r[1] and r[2], which already stand where they would go.
    oldest_ = 3;
    for (int discarded = 0; discarded < nrDiscarded; ++discarded) {
        static_cast<void>(nextTerm());
    }
}

int GlibcRandom::next()
{
    return static_cast<int>(nextTerm() >> 1U);
}

std::uint32_t GlibcRandom::nextTerm()
{
    // r[i-3] stands 28 places after r[i-31] in the ring of 31.
    unsigned int third = oldest_ + (nrTerms - 3);
    if (third >= nrTerms) {
        third -= nrTerms;
    }
    const std::uint32_t term = terms_[oldest_] + terms_[third];
    terms_[oldest_] = term;
    oldest_ = oldest_ + 1 == nrTerms ? 0 : oldest_ + 1;
    return term;
}
