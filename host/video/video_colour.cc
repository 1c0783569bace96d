// Colour tags read, the matrix and range chosen from them, and both said in words.
#include "host/video/video_colour.h"

#include <cctype>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace vesk::host {

// The -1 is what sends stream_colour() to matrix_for_rows(), so a matrix given a case here is
// applied as tagged instead of being replaced by an assumed one.
int sws_matrix_of(AVColorSpace space) {
    switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE170M: return SWS_CS_SMPTE170M;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return -1;
    }
}

AVColorSpace matrix_for_rows(uint32_t rows) {
    return rows < 720 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
}

const char *name_or_unknown(const char *name) {
    return name != nullptr && std::strcmp(name, "unspecified") != 0 &&
                   std::strcmp(name, "reserved") != 0
               ? name
               : "unknown";
}

namespace {

// Both BT.601 tags share one name, and describe() compares against "rgb" and "bt601" literally, so
// these spellings must change together with it.
std::string used_matrix_name(AVColorSpace space) {
    switch (space) {
    case AVCOL_SPC_RGB: return "rgb";
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return "bt601";
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return "bt2020";
    default: return name_or_unknown(av_color_space_name(space));
    }
}

std::string upper_matrix(const std::string &name) {
    if (name.rfind("bt", 0) == 0)
        return "BT." + name.substr(2);
    std::string s = name;
    // std::toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A colour tag as the file gave it, which may be a number that the enum does not name.
template <class Tag> Tag known(const Tag &stored, int count, Tag unspecified) {
    static_assert(sizeof(Tag) == sizeof(int));
    int value;
    // Copied as raw bytes because loading an enum whose value lies outside its range is undefined
    // behaviour; only a number checked against `count` becomes a Tag again.
    std::memcpy(&value, &stored, sizeof value);
    return value >= 0 && value < count ? Tag(value) : unspecified;
}

} // namespace

StreamColour stream_colour(const AVCodecParameters &par, uint32_t rows, VideoColour &said) {
    StreamColour c;
    const AVColorSpace space = known(par.color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    const AVColorRange range = known(par.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    c.transfer = known(par.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
    c.primaries = known(par.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    // The names are taken before any fallback, so `said` keeps what the file claims beside what is
    // used.
    said.matrix = name_or_unknown(av_color_space_name(space));
    said.range = name_or_unknown(av_color_range_name(range));
    said.transfer = name_or_unknown(av_color_transfer_name(c.transfer));
    said.primaries = name_or_unknown(av_color_primaries_name(c.primaries));
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(par.format));
    // The pixel format outranks the tags here: RGB samples need no matrix, and neither value is
    // marked as assumed.
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        c.matrix = AVCOL_SPC_RGB;
        c.full_range = true;
    } else {
        c.matrix = space;
        // A YUV format tagged as RGB lands here too, since swscale has no such matrix; at 1080
        // rows it gets BT.709.
        if (sws_matrix_of(c.matrix) < 0) {
            c.matrix = matrix_for_rows(rows);
            said.matrix_assumed = true;
        }
        // The JPEG formats are full range whatever the tag says.
        const bool jpeg = desc != nullptr && std::strncmp(desc->name, "yuvj", 4) == 0;
        c.full_range = jpeg || par.color_range == AVCOL_RANGE_JPEG;
        // With neither range tagged, full_range is false, so limited range is used and reported as
        // assumed.
        said.range_assumed =
            !jpeg && par.color_range != AVCOL_RANGE_JPEG && par.color_range != AVCOL_RANGE_MPEG;
    }
    said.used_matrix = used_matrix_name(c.matrix);
    said.used_range = c.full_range ? "pc" : "tv";
    return c;
}

// An untagged YUV clip of 1080 rows reads "BT.709 matrix assumed (untagged, 720 rows or more),
// limited range assumed".
std::string VideoColour::describe() const {
    if (used_matrix == "rgb")
        return "RGB, no matrix";
    std::string s = upper_matrix(used_matrix) + " matrix";
    if (matrix_assumed) {
        s += " assumed (";
        s += matrix == "unknown" ? "untagged" : "tagged " + matrix + ", which is not supported";
        // The row count is not stored, so it is inferred: matrix_for_rows() picks a BT.601 matrix
        // only below 720 rows. A change to its choices must be matched here.
        s += used_matrix == "bt601" ? ", below 720 rows)" : ", 720 rows or more)";
    }
    s += std::string(", ") + (used_range == "pc" ? "full" : "limited") + " range";
    if (range_assumed)
        s += " assumed";
    return s;
}

} // namespace vesk::host
