// A TIFF written byte by byte with its directory first and the pixels after it, as writers that
// stream their output lay it out: cutting such a file short cuts its pixel data, not its
// directory. Uncompressed 8-bit RGB, in strips of `block` rows or tiles of block x block.
#ifndef VESK_TESTS_TIFF_BYTES_H
#define VESK_TESTS_TIFF_BYTES_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/file_bytes.h"

inline Bytes tiff_directory_first(uint32_t width, uint32_t height, uint32_t block, bool tiled) {
    const uint32_t across = tiled ? (width + block - 1) / block : 1;
    const uint32_t down = (height + block - 1) / block;
    const uint32_t blocks = across * down;
    auto block_bytes = [&](uint32_t b) {
        const uint32_t rows = tiled ? block : std::min(block, height - b * block);
        return (tiled ? block : width) * rows * 3;
    };
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    const uint16_t entries = tiled ? 11 : 10;
    // After the directory: the three bits a sample, the block offsets, their sizes, the pixels.
    const uint32_t bits_at = 8 + 2 + 12 * entries + 4, offsets_at = bits_at + 6;
    const uint32_t counts_at = offsets_at + 4 * blocks, data_at = counts_at + 4 * blocks;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    };
    const uint16_t SHORT = 3, LONG = 4;
    u16(entries);
    entry(256, LONG, 1, width);
    entry(257, LONG, 1, height);
    entry(258, SHORT, 3, bits_at);
    entry(259, SHORT, 1, 1); // no compression
    entry(262, SHORT, 1, 2); // RGB
    if (!tiled)
        entry(273, LONG, blocks, offsets_at);
    entry(277, SHORT, 1, 3);
    if (!tiled) {
        entry(278, LONG, 1, block);
        entry(279, LONG, blocks, counts_at);
    }
    entry(284, SHORT, 1, 1); // interleaved
    if (tiled) {
        entry(322, LONG, 1, block);
        entry(323, LONG, 1, block);
        entry(324, LONG, blocks, offsets_at);
        entry(325, LONG, blocks, counts_at);
    }
    u32(0); // no next directory
    for (int i = 0; i < 3; i++)
        u16(8);
    for (uint32_t b = 0, at = data_at; b < blocks; b++) {
        u32(at);
        at += block_bytes(b);
    }
    for (uint32_t b = 0; b < blocks; b++)
        u32(block_bytes(b));
    for (uint32_t b = 0; b < blocks; b++)
        for (uint32_t i = 0; i < block_bytes(b); i++)
            out.push_back(uint8_t(b * 37 + i * 11));
    return out;
}

#endif
