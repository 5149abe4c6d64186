/*
 * Moves the process into a fresh temporary folder and back, and works out in advance what rand
 * returns for a seed.
 */
#include "TestSupport.h"

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

ScratchDirectory::ScratchDirectory() : previous_(std::filesystem::current_path())
{
    std::string pattern = (std::filesystem::temp_directory_path() / "cooperation-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then names the new folder.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch directory from " + pattern);
    }
    path_ = pattern;
    std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory()
{
    std::error_code ignored;
    // Step out before deleting the folder; error codes keep the destructor from throwing.
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<int> drawsFromSeed(unsigned int seed, int count)
{
    std::srand(seed);
    // count must not be negative: the cast would make -1 a huge size.
    std::vector<int> draws(static_cast<std::size_t>(count));
    for (int& draw : draws) {
        draw = std::rand();
    }
    std::srand(seed);
    return draws;
}
