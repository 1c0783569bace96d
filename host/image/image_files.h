// The host's image files: PNG and TIFF in and out, JPEG in, OpenRaster (.ora) out, and the
// flattening of a layer stack into one image, as an image editor shows it.
//
// Pixels are 8 bits a channel, rows top to bottom without gaps, RGB or RGBA with straight
// (not premultiplied) alpha. What else an input holds (the 16-bit samples the 8-bit pixels were
// reduced from, and its metadata chunks) is kept apart, in ImageExtras, for the outputs. Callers
// own every Raster; nothing here keeps a pointer after the call returns. Functions that can fail
// return false and set `error` to one line reading "PATH: reason". Saving is all or nothing: the
// file is written under a temporary name in the output's folder, synced and renamed over PATH;
// after a failure PATH is as it was before.
//
// One header for the set, whose calls share these records; each unit has a file of its own
// (png_load.cc, tiff_load.cc, jpeg_load.cc, flatten.cc, thumbnail.cc, png_save.cc,
// tiff_save.cc, ora_save.cc, and image_formats.cc, which picks among them). flatten.h and
// png_save.h (with parallel_deflate.h, which it includes) serve other folders too; what the
// units share only among themselves (png_glue.h, png_load.h, png_metadata.h, png_fast_decode.h,
// png_unfilter.h, tiff_glue.h) stays in this folder.
#ifndef VESK_HOST_IMAGE_FILES_H
#define VESK_HOST_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk::host {

struct Raster { // rows top to bottom, no gaps
    uint32_t width = 0, height = 0;
    uint32_t channels = 0; // 3 (RGB) or 4 (RGBA, straight alpha)
    std::vector<uint8_t> pixels;
};

// Bytes of a width x height x channels raster; false when that does not fit in memory sizes.
inline bool raster_bytes(uint64_t width, uint64_t height, uint64_t channels, size_t &bytes) {
    if (width != 0 && height > UINT64_MAX / width)
        return false;
    uint64_t pixels = width * height;
    if (channels != 0 && pixels > UINT64_MAX / channels)
        return false;
    uint64_t total = pixels * channels;
    if (total > SIZE_MAX || total > std::vector<uint8_t>().max_size())
        return false;
    bytes = static_cast<size_t>(total);
    return true;
}

// Pixels held elsewhere in the layout of a Raster: a Raster itself, or an image in shared
// memory. Nothing is copied; the pixels must outlive every use of the view.
struct RasterView {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0;
    const uint8_t *pixels = nullptr;
    size_t size = 0; // bytes at pixels, which must be width * height * channels

    RasterView() = default;
    RasterView(uint32_t w, uint32_t h, uint32_t c, const uint8_t *p, size_t n)
        : width(w), height(h), channels(c), pixels(p), size(n) {}
    // Implicit, so that an OutputLayer can name a Raster; a null Raster gives an empty view.
    RasterView(const Raster *r)
        : width(r ? r->width : 0), height(r ? r->height : 0), channels(r ? r->channels : 0),
          pixels(r ? r->pixels.data() : nullptr), size(r ? r->pixels.size() : 0) {}
};

// The 8-bit sample nearest to a 16-bit one, v * 255 / 65535 rounded (never a tie): each
// v * 257 comes back as v, and (v >> 8) would be up to 1 lower.
inline uint8_t reduce_16_to_8(uint16_t v) {
    return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}

// The samples of a 16-bit image, native byte order, in the layout of a Raster: 6 bytes a pixel
// (RGB) or 8 (RGBA), so 2 to 2.7 times the memory of its 8-bit pixels, kept beside them.
struct DeepRaster {
    uint32_t width = 0, height = 0;
    uint32_t channels = 0; // 3 or 4
    std::vector<uint16_t> samples;
};

// An ancillary chunk of an input PNG that its PNG outputs carry, its data as read. A bKGD's
// colour is held as 16-bit values (an 8-bit one times 257) and written at the output's depth.
struct PngChunk {
    std::string type; // four letters
    std::vector<uint8_t> data;
    bool after_image = false; // it came after the image data, and goes there again
};

// What an input holds besides its 8-bit pixels, for its outputs to give back.
struct ImageExtras {
    std::vector<PngChunk> chunks; // a PNG's, in the order read
    DeepRaster deep;              // empty unless the file is 16-bit and keep_16_bit was set
};

struct LoadOptions {
    uint64_t max_pixels = 256ull << 20; // decompression-bomb guard
    // A 16-bit PNG's or TIFF's samples kept in ImageExtras::deep (a TIFF's alpha made
    // straight), beside the 8-bit pixels, and no warning says they were reduced.
    bool keep_16_bit = false;
    unsigned threads = 0; // TIFF decoding threads; 0: one for each processor the process may use
    // Called on the loading thread as the pixels are decoded, with values that only rise and
    // end at `total`: rows of the image's height for a PNG or a JPEG, strips or tiles for a
    // TIFF. It must not throw (a PNG's is called from within libpng).
    std::function<void(uint64_t done, uint64_t total)> progress = nullptr;
};

// Loads an RGB/RGBA PNG as 8-bit pixels; palette images expanded to RGB(A) (tRNS -> alpha);
// 16-bit reduced to 8 bits by reduce_16_to_8, with a warning pushed to `warnings` unless the
// samples are kept; grey and grey+alpha refused. A tRNS colour key in an RGB image becomes an
// alpha channel too. A palette index beyond the palette reads as black, with a warning. The
// samples are returned as stored: colour chunks are not applied. The header's width x height
// is checked against `opt.max_pixels` before any pixel memory is taken. false + error on
// failure.
bool load_png(const std::string &path, const LoadOptions &opt, Raster &out,
              std::vector<std::string> &warnings, std::string &error);

// Where load_png_into decodes to: memory for width * height * channels bytes, asked for once
// the header has passed every check, or null when there is none to be had.
using PixelStorage = std::function<uint8_t *(uint32_t width, uint32_t height, uint32_t channels)>;

// Storage in image itself, for the loaders that fill a Raster (the loader has checked the sizes
// by the time it asks).
inline PixelStorage raster_storage(Raster &image) {
    return [&image](uint32_t width, uint32_t height, uint32_t channels) {
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.pixels.resize(size_t(width) * height * channels);
        return image.pixels.data();
    };
}

// load_png into the caller's memory, for images that live elsewhere (a host layer): the same
// checks, messages and pixels, and `out` views them where `storage` put them.
bool load_png_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, std::vector<std::string> &warnings, std::string &error);
// The same, also keeping what the outputs carry: the chunks of metadata that stay true of the
// image (colour space, physical size, text, Exif...) and, with opt.keep_16_bit, the samples of
// a 16-bit file. Every chunk that is not carried, and not folded into the pixels as tRNS is, is
// named in one warning. Chunk data kept is bounded by METADATA_LIMIT, in all.
bool load_png_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                   RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                   std::string &error);

constexpr size_t METADATA_LIMIT = 16u << 20; // bytes of chunk data kept from one input

// TIFF, as load_png_into: RGB with or without alpha, 8 or 16 bits a sample (16 reduced as
// load_png reduces them, with a warning), strips or tiles, interleaved or planar, compressed
// in any way libtiff decodes (none, LZW, deflate, PackBits, JPEG, ...). The first extra sample
// is alpha when the file says it is, or when it is the fourth of four; premultiplied alpha is
// made straight (each colour times 255 over alpha, rounded), with a warning. Grey, palette,
// CMYK and floating-point files are refused; further extra samples, further images of the
// file and the orientation tag are ignored with a warning. Only the first image is read.
bool load_tiff_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                    RasterView &out, std::vector<std::string> &warnings, std::string &error);
// The same, keeping a 16-bit file's samples in extras.deep when opt.keep_16_bit is set; no
// metadata is carried from a TIFF.
bool load_tiff_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                    RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                    std::string &error);

// JPEG, as load_png_into: 8-bit colour (YCbCr or RGB) JPEGs, baseline or progressive, as RGB.
// Grey and CMYK are refused. Corrupt data that loses pixels (a truncated file, a broken
// Huffman code) is refused as damaged, a progressive file of more than 500 scans as a bomb;
// complaints that lose none become a warning. The Exif orientation is not applied.
bool load_jpeg_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                    RasterView &out, std::vector<std::string> &warnings, std::string &error);

// The kinds of image file vesk reads and writes.
enum class ImageFormat { Unknown, Png, Tiff, Jpeg, OpenRaster };

// What the file's first bytes say it is (Unknown when it cannot be read: loading says why).
ImageFormat sniff_image_format(const std::string &path);

// The format an output's extension asks for, in any case: .png, .tif or .tiff, .ora; else
// Unknown. JPEG is not written.
ImageFormat output_format(const std::string &path);

// Loads PNG, TIFF or JPEG by what the file holds, whatever its extension says, with each
// loader's checks and messages; a file that is none of them is refused as "not a PNG, TIFF or
// JPEG file", or in the words of the loader its extension names.
bool load_image_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                     RasterView &out, std::vector<std::string> &warnings, std::string &error);
// The same, with what the file's loader keeps for the outputs (nothing, for a JPEG).
bool load_image_into(const std::string &path, const LoadOptions &opt, const PixelStorage &storage,
                     RasterView &out, ImageExtras &extras, std::vector<std::string> &warnings,
                     std::string &error);
bool load_image(const std::string &path, const LoadOptions &opt, Raster &out,
                std::vector<std::string> &warnings, std::string &error);

// How a layer's pixels meet those below it when a stack is flattened.
enum class LayerMode {
    Normal,  // composited over them, as an image editor shows a layer
    Replace, // its colour takes the place of theirs wherever its alpha is not 0; theirs is kept
};

struct OutputLayer {
    std::string name;
    RasterView raster;    // same width/height as the image
    double opacity = 100; // 0..100, as the editor's layers hold it
    bool visible = true;
    // The 16-bit samples the layer's pixels were reduced from, or null. Its PNG (and that of a
    // flattened image that starts from it) is then 16-bit: each pixel whose 8-bit value is the
    // reduction of its samples keeps the samples, any other is its 8-bit value times 257.
    const DeepRaster *deep = nullptr;
    // A mask of fixes is Replace: composited over a semi-transparent pixel, its colour would
    // blend with the one it fixes, and the pixel's alpha would change.
    LayerMode mode = LayerMode::Normal;
};

// Flattens as an image editor does: layers given top first, composited bottom to top in normal
// mode with layer opacity and pixel alpha ("over"), but for Replace layers (see LayerMode),
// whose colour replaces, at the layer's opacity, that of each pixel below where their alpha is
// not 0, and leaves its alpha as it was. The result is RGB when the bottom layer is
// opaque RGB (3 channels, opacity 100), else RGBA. Hidden layers take no part (the "bottom
// layer" is the bottom visible one); a layer whose raster does not match width x height is
// skipped. With no visible layer the result is fully transparent RGBA.
Raster flatten(const std::vector<OutputLayer> &top_first, uint32_t width, uint32_t height);

// How PNGs and TIFFs are written. The pixels in the file are the same whatever these say; the bytes
// are the same whatever `threads` says.
struct SaveOptions {
    unsigned threads = 0; // deflating threads; 0: one for each processor the process may use
    // Called on the saving thread as rows reach the output: rows so far, of `rows`. An
    // OpenRaster file counts the rows of every PNG it holds but the thumbnail.
    std::function<void(uint64_t done, uint64_t rows)> progress;
    // Written into a PNG and into an OpenRaster file's merged image; never into its layers or
    // thumbnail. A tIME chunk is written with the time of writing.
    const std::vector<PngChunk> *chunks = nullptr;
};

// Writes whole or not at all: a temporary file in the output's folder, then rename; on any
// failure the temporary is removed and an existing file at `path` is left as it was.
bool save_png(const std::string &path, const Raster &image, std::string &error);
bool save_png(const std::string &path, const RasterView &image, std::string &error);
bool save_png(const std::string &path, const RasterView &image, const SaveOptions &opt,
              std::string &error);

// The file save_png(path, flatten(...)) writes, without holding the flattened image: rows are
// composited as they are encoded. 16-bit when the flattening starts from the bytes of a bottom
// layer that has deep samples (see OutputLayer::deep).
bool save_flattened_png(const std::string &path, const std::vector<OutputLayer> &top_first,
                        uint32_t width, uint32_t height, std::string &error);
bool save_flattened_png(const std::string &path, const std::vector<OutputLayer> &top_first,
                        uint32_t width, uint32_t height, const SaveOptions &opt,
                        std::string &error);

// TIFF: RGB or RGBA (alpha unassociated), one image, deflated strips with the horizontal
// predictor, deflated on opt.threads threads; the bytes do not depend on the thread count.
// BigTIFF only for images of more than 3 GiB of samples. Same atomic rule as save_png. A
// flattened TIFF is 16-bit when save_flattened_png would write a 16-bit PNG, by the same rule.
bool save_tiff(const std::string &path, const RasterView &image, const SaveOptions &opt,
               std::string &error);
bool save_tiff(const std::string &path, const DeepRaster &image, const SaveOptions &opt,
               std::string &error);
bool save_flattened_tiff(const std::string &path, const std::vector<OutputLayer> &top_first,
                         uint32_t width, uint32_t height, const SaveOptions &opt,
                         std::string &error);

// OpenRaster: "mimetype" first and stored uncompressed ("image/openraster"), stack.xml (layers
// top first, names XML-escaped, opacity 0..1, visibility), data/*.png per layer (16-bit for a
// layer with deep samples), mergedimage.png (the flatten() result, 16-bit as save_flattened_png
// writes it, with opt.chunks), Thumbnails/thumbnail.png (8-bit, at most 256x256, aspect
// kept). Same atomic rule as save_png. The archive is assembled in memory before it is written,
// so a save holds the compressed layers about twice.
bool save_ora(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
              uint32_t height, std::string &error);
bool save_ora(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
              uint32_t height, const SaveOptions &opt, std::string &error);

// Writes the layer stack in the format the extension of `path` asks for (output_format): a
// PNG or a TIFF of the flattened image, or an OpenRaster file of every layer. An unknown
// extension is refused.
bool save_image(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
                uint32_t height, const SaveOptions &opt, std::string &error);

// The thumbnail that save_ora stores: the image reduced by averaging (alpha-weighted) to fit
// within max_side x max_side with its aspect kept; never enlarged. Thumbnail pixel (tx, ty)
// stands for the source pixels (x, y) with x * tw / w == tx and y * th / h == ty.
Raster make_thumbnail(const Raster &image, uint32_t max_side);
Raster make_thumbnail(const RasterView &image, uint32_t max_side);

} // namespace vesk::host

#endif
