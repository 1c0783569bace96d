// OpenRaster writing: the layer stack's XML, a PNG per layer, the merged image and its
// thumbnail, assembled by libzip in memory and written atomically.
#include "host/base/file_util.h"
#include "host/image/flatten.h"
#include "host/image/image_files.h"
#include "host/image/png_save.h"

#include <png.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace vesk::host {

namespace {

constexpr uint32_t THUMBNAIL_SIDE = 256;

// Appends `s` escaped for an XML attribute value. Bytes that are not UTF-8, and characters
// XML 1.0 cannot hold, become U+FFFD; tab and line breaks become references so that attribute
// normalisation keeps them.
void append_xml_escaped(std::string &out, const std::string &s) {
    // U+FFFD encoded as UTF-8.
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    // Read as unsigned char: where char is signed, a byte from 0x80 up would widen to a huge value
    // and miss the range tests below.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += REPLACEMENT;
                else
                    out += static_cast<char>(c);
            }
            p++;
            continue;
        }
        // A multi-byte sequence: its length, its smallest code point, then the continuations.
        const int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // The lead byte's payload bits; each continuation adds six more. E2 82 AC starts as 2,
        // becomes 0x82, then 0x20AC. For length 0 the value is computed but not used, as `valid`
        // is already false.
        uint32_t cp = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        // The check on the bytes left keeps the loop from reading past the end when a sequence is
        // cut short.
        bool valid = length != 0 && end - p >= length;
        for (int i = 1; valid && i < length; i++) {
            valid = (p[i] & 0xC0) == 0x80;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        // Refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must
        // reach. Surrogates and U+FFFE and U+FFFF are turned away below as well, since XML cannot
        // hold them.
        const uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
        valid = valid && cp >= smallest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                cp != 0xFFFE && cp != 0xFFFF;
        if (valid)
            out.append(reinterpret_cast<const char *>(p), length);
        else
            out += REPLACEMENT;
        // After a bad sequence only its first byte is skipped, so what follows is examined afresh:
        // C3 followed by '<' gives U+FFFD and then "&lt;", and the '<' is not swallowed.
        p += valid ? length : 1;
    }
}

// to_chars writes the shortest text that reads back as the same double, with a point whatever the
// locale; printf could write a comma, which would break the attribute. It adds no terminating
// zero, hence the end pointer.
std::string number_text(double v) {
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

// `index` is the layer's place in top_first, 0 for the top one. stack_xml and the archive's
// entries both take names from here, so that each src names an entry that exists.
std::string layer_file(size_t index) {
    return "data/layer" + std::to_string(index) + ".png";
}

// Hidden layers are listed too, marked as such. The offsets are always 0 because save_ora has
// already refused any layer that is not the size of the image.
std::string stack_xml(const std::vector<OutputLayer> &top_first, uint32_t width, uint32_t height) {
    std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<image version=\"0.0.3\" w=\"" +
                      std::to_string(width) + "\" h=\"" + std::to_string(height) +
                      "\">\n <stack>\n";
    for (size_t i = 0; i < top_first.size(); i++) {
        const OutputLayer &layer = top_first[i];
        xml += "  <layer name=\"";
        append_xml_escaped(xml, layer.name);
        xml += "\" src=\"" + layer_file(i) + "\" x=\"0\" y=\"0\" opacity=\"" +
               number_text(opacity_factor(layer.opacity)) + "\" visibility=\"" +
               (layer.visible ? "visible" : "hidden") + "\" composite-op=\"svg:src-over\"/>\n";
    }
    xml += " </stack>\n</image>\n";
    return xml;
}

// `data` is borrowed: libzip neither copies nor frees it, and reads it only when the archive is
// closed, so the bytes must stay in place until build_zip returns.
struct ZipEntry {
    std::string name;
    const void *data;
    size_t size;
    bool compress;
};

// Owners of libzip's handles. An archive not closed is discarded, unwritten.
struct SourceFree {
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};
struct ArchiveDiscard {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipSource = std::unique_ptr<zip_source_t, SourceFree>;
using ZipArchive = std::unique_ptr<zip_t, ArchiveDiscard>;

// Builds the archive in memory, entries in the order given.
bool build_zip(const std::vector<ZipEntry> &entries, std::vector<uint8_t> &out,
               std::string &reason) {
    // Carries errors only until an archive exists; after that the archive, and later the buffer,
    // hold their own.
    zip_error_t zerr;
    zip_error_init(&zerr);
    ZipSource buffer(zip_source_buffer_create(nullptr, 0, 0, &zerr));
    // On success the archive takes over the caller's reference to the buffer; on failure it takes
    // nothing and `buffer` still frees it.
    ZipArchive archive(buffer ? zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &zerr) : nullptr);
    if (archive == nullptr) {
        reason = std::string("cannot build the archive: ") + zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return false;
    }
    zip_error_fini(&zerr);
    // Without this extra reference, closing the archive would free the buffer before its bytes are
    // read back below, and `buffer` would free it a second time.
    zip_source_keep(buffer.get()); // the archive holds a reference, and writes into it on close

    bool ok = true;
    for (const ZipEntry &e : entries) {
        ZipSource source(zip_source_buffer(archive.get(), e.data, e.size, 0));
        zip_int64_t index =
            source ? zip_file_add(archive.get(), e.name.c_str(), source.get(), 0) : -1;
        if (index < 0) {
            ok = false;
            break;
        }
        // Ownership passes only when the add succeeds; after a failed one `source` must still free
        // it, so the release cannot come earlier.
        source.release(); // the archive's now
        // Set for stored entries too, because libzip would otherwise deflate them by default.
        if (zip_set_file_compression(archive.get(), zip_uint64_t(index),
                                     e.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
            ok = false;
            break;
        }
    }
    // After a failed step the archive is not closed but discarded by its owner. A failed close
    // leaves it open as well, so its error text can still be read here.
    if (!ok || zip_close(archive.get()) != 0) {
        reason = std::string("cannot build the archive: ") + zip_strerror(archive.get());
        return false;
    }
    // Letting the owner discard it now would free it twice.
    archive.release(); // closing freed it

    zip_stat_t st;
    // The size counts only if the stat marks it as valid. The buffer is then opened again, this
    // time to read the finished archive.
    ok = zip_source_stat(buffer.get(), &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
         st.size <= SIZE_MAX && zip_source_open(buffer.get()) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(st.size));
        size_t done = 0;
        // A read may return less than was asked for. Zero or a negative count before the expected
        // size is reached is a failure.
        while (ok && done < out.size()) {
            zip_int64_t n = zip_source_read(buffer.get(), out.data() + done, out.size() - done);
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
        zip_source_close(buffer.get());
    }
    if (!ok)
        reason = std::string("cannot build the archive: ") +
                 zip_error_strerror(zip_source_error(buffer.get()));
    return ok;
}

struct EncodedPng {
    std::vector<uint8_t> bytes;
    std::string failure; // empty on success
};

// An empty `failure` is what marks success, so a failed encoding that gives no reason is given one
// here; otherwise save_ora would store its bytes as a good PNG.
EncodedPng encode_to_memory(RasterView image, const DeepRaster *deep, const SaveOptions &opt) {
    EncodedPng out;
    if (!encode_png_in_memory(image, deep, opt, out.bytes, out.failure) && out.failure.empty())
        out.failure = "cannot encode PNG";
    return out;
}

} // namespace

bool save_ora(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
              uint32_t height, std::string &error) {
    return save_ora(path, top_first, width, height, SaveOptions{}, error);
}

bool save_ora(const std::string &path, const std::vector<OutputLayer> &top_first, uint32_t width,
              uint32_t height, const SaveOptions &opt, std::string &error) {
    auto fail = [&](const std::string &reason) {
        error = path + ": " + reason;
        return false;
    };
    // PNG holds each side in 31 bits, and every layer becomes a PNG of this size.
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
        return fail("cannot save an image of " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels");
    // Hidden layers are checked as well, since they are written too. flatten would skip a layer of
    // the wrong size, but here it is refused, before any output is begun.
    for (const OutputLayer &layer : top_first) {
        const std::string quoted = "layer \"" + layer.name + "\"";
        if (layer.raster.pixels == nullptr)
            return fail(quoted + " has no pixels");
        if (layer.raster.width != width || layer.raster.height != height)
            return fail(quoted + " is " + std::to_string(layer.raster.width) + " x " +
                        std::to_string(layer.raster.height) + ", the image " +
                        std::to_string(width) + " x " + std::to_string(height));
        std::string problem = raster_problem(layer.raster);
        if (!problem.empty())
            return fail(quoted + ": " + problem);
    }

    // Run by write_file_atomic, which supplies the open file. Returning false with `reason` set
    // abandons the save.
    auto body = [&](FILE *file, std::string &reason) {
        // One PNG after another, each deflated on every thread; the progress counts the rows
        // of the layers and the merged image.
        const uint64_t rows = uint64_t(top_first.size() + 1) * height;
        // Rows of the PNGs already encoded. Each encoder counts from its own start, so this is
        // added to its count: with layers 100 rows high, row 10 of the second one is reported as
        // 110.
        uint64_t rows_before = 0;
        SaveOptions each;
        each.threads = opt.threads;
        if (opt.progress)
            each.progress = [&](uint64_t done, uint64_t) {
                opt.progress(rows_before + done, rows);
            };
        std::vector<EncodedPng> pngs;
        for (const OutputLayer &layer : top_first) {
            // A failure is only recorded here; the rest are still encoded, and the first failure
            // in archive order is reported afterwards.
            pngs.push_back(encode_to_memory(layer.raster, layer.deep, each));
            rows_before += height;
        }
        // The merged image stands for the file in viewers: the input's metadata goes there.
        const Raster merged = flatten(top_first, width, height);
        // A copy, so that the layers' options stay without the chunks. Its progress function still
        // refers to rows_before, which by now counts all the layers.
        SaveOptions with_chunks = each;
        with_chunks.chunks = opt.chunks;
        // The order in `pngs` matters: layers, merged image, thumbnail. The names given to the
        // entries below follow from the position alone.
        pngs.push_back(encode_to_memory(RasterView(&merged),
                                        flattened_deep(plan_flatten(top_first, width, height)),
                                        with_chunks));
        const Raster thumbnail_raster = make_thumbnail(merged, THUMBNAIL_SIDE);
        // No progress function: the thumbnail's rows are not in the total, and reporting them
        // would push the count past it.
        SaveOptions quiet;
        quiet.threads = opt.threads;
        pngs.push_back(encode_to_memory(RasterView(&thumbnail_raster), nullptr, quiet));
        for (const EncodedPng &png : pngs)
            if (!png.failure.empty()) {
                reason = png.failure;
                return false;
            }

        static const char MIMETYPE[] = "image/openraster";
        const std::string xml = stack_xml(top_first, width, height);
        std::vector<ZipEntry> entries;
        // The size leaves out the string's terminating zero, which must not end up in the entry.
        entries.push_back({"mimetype", MIMETYPE, sizeof MIMETYPE - 1, false});
        entries.push_back({"stack.xml", xml.data(), xml.size(), true});
        for (size_t i = 0; i < pngs.size(); i++) {
            // With two layers, indices 0 and 1 are layer files, 2 is the merged image and 3 the
            // thumbnail.
            const std::string name = i < top_first.size()    ? layer_file(i)
                                     : i == top_first.size() ? "mergedimage.png"
                                                             : "Thumbnails/thumbnail.png";
            // Stored as they are, since PNG data is already deflated. The entries point into
            // `pngs`, which must not change until the archive is built.
            entries.push_back({name, pngs[i].bytes.data(), pngs[i].bytes.size(), false});
        }
        std::vector<uint8_t> archive;
        if (!build_zip(entries, archive, reason))
            return false;
        // Frees the separate PNGs before writing, now that the archive holds its own copy. The
        // pointers in `entries` are dead from here on.
        pngs.clear();
        if (std::fwrite(archive.data(), 1, archive.size(), file) != archive.size()) {
            reason = "cannot write file: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    };
    return write_file_atomic(path, body, error);
}

} // namespace vesk::host
