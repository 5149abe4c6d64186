#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

// A fresh folder that is the working directory while the object lives, so that every
// Score.csv a test writes is its own, even when tests run in parallel.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// Collects what the code under test writes to std::cout.
class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Swallows what the code under test writes to std::cout, keeping nothing: for runs too long
// to collect, and so that a terminal's speed does not enter a measurement.
class SilencedConsole {
public:
    SilencedConsole() : previous_(std::cout.rdbuf(&discard_)) {}
    ~SilencedConsole() { std::cout.rdbuf(previous_); }
    SilencedConsole(const SilencedConsole&) = delete;
    SilencedConsole& operator=(const SilencedConsole&) = delete;

private:
    class Discard : public std::streambuf {
    protected:
        int_type overflow(int_type character) override { return traits_type::not_eof(character); }
        std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
    };
    Discard discard_;
    std::streambuf* previous_;
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The next count outputs of rand after seeding it with seed; the generator is then seeded
// again, so that the code under test draws exactly these.
std::vector<int> drawsFromSeed(unsigned int seed, int count);

#endif
