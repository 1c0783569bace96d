// The image data of a PNG (filtered rows in one zlib stream) made on several threads at once.
//
// The rows are cut into bands of a fixed number of rows. Each band is filtered and deflated on
// a thread of its own, primed with the last 32 KiB of the band before it as its dictionary, and
// ends on a flush boundary; the bands, in order, behind one zlib header and before one adler32
// (combined from the bands') make one ordinary zlib stream. The bytes depend on the image, the
// choice and the band height, never on the number of threads.
#ifndef VESK_HOST_PARALLEL_DEFLATE_H
#define VESK_HOST_PARALLEL_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vesk::host {

// The row filters of PNG's filter method 0, and the per-row choice among all five that libpng
// makes by default: the filter whose bytes, read as signed, have the least sum of magnitudes.
enum class RowFilter { None, Sub, Up, Average, Paeth, Adaptive };

struct DeflateChoice {
    int level;    // zlib's 1..9
    int strategy; // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ...
    RowFilter filter;
    // Each band may be deflated a cheaper way when that does as well on a sample of its rows:
    // Z_RLE or ISA-L's fastest level (parallel_deflate.cc says when).
    bool cheaper_when_close = false;
};

// Row y of the image, width * channels bytes: either a pointer into the caller's pixels or
// `scratch` (as many bytes) filled in. Called from several threads at once, for different rows,
// and more than once for some rows.
struct RowReader {
    const uint8_t *(*row)(const void *context, uint32_t y, uint8_t *scratch);
    const void *context;
};

struct DeflateJob {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0; // bytes per pixel
    RowReader rows{};
    DeflateChoice choice{};
    unsigned threads = 1;   // 0 counts as 1
    uint32_t band_rows = 0; // rows per band; 0: enough rows for about a megabyte of pixels
};

// Receives the stream in order on the calling thread, one band at a time (the first piece
// opens with the zlib header, the last ends with the adler32), with the rows done so far.
// Returns false to stop the encoding.
using DeflateSink = std::function<bool(const uint8_t *data, size_t size, uint32_t rows_done)>;

enum class DeflateResult { Ok, NoMemory, SinkFailed, ZlibFailed };

// Filters and deflates every row of `job`, handing the stream to `sink`. Every thread started
// is joined before it returns.
DeflateResult deflate_rows(const DeflateJob &job, const DeflateSink &sink);

// The rows per band deflate_rows uses when the job leaves it at 0.
uint32_t default_band_rows(uint32_t width, uint32_t channels);

} // namespace vesk::host

#endif
