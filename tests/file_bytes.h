// Whole files as bytes, and bytes that do not repeat, for the tests that write and read files.
#ifndef VESK_TESTS_FILE_BYTES_H
#define VESK_TESTS_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void write_bytes(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The whole file, or nothing when it cannot be read.
inline Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The same bytes for the same seed, so that a failure can be run again.
inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = uint8_t(rng());
    return out;
}

#endif
