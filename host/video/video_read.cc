// Video reading over libavformat and libavcodec, and YUV to RGB through libswscale with the
// matrix and range a display would apply: the checks before any frame memory is taken, the
// seek to a range, and the colour decisions said in VideoColour.
#include "host/base/file_util.h"
#include "host/video/video_glue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace vesk::host {

namespace {

// Per thread, because the log callback runs on whichever thread FFmpeg logs from. ffmpeg_reason()
// reads and clears the copy of its own thread, so a line logged on a decoder's worker thread does
// not turn up in the caller's message.
thread_local std::string last_ffmpeg_line;

// The decoders whose errors are counted, by the owner that a decoder's context (and its copies
// on frame threads) names in `opaque`.
std::mutex counted_lock;
// The counters are borrowed: stop_counting() has to remove an entry before its counter goes away.
// Increments happen under counted_lock, so once the erase is done no late log line can reach the
// counter.
std::map<const void *, std::atomic<int> *> counted;

// FFmpeg passes its log callback an object whose first member points to an AVClass. The class name
// is checked before the cast, because demuxers and scalers log through the same callback and have
// no `opaque` at that place. An owner that is not registered counts nothing.
void count_decoder_error(void *avcl) {
    const AVClass *cls = avcl != nullptr ? *static_cast<const AVClass **>(avcl) : nullptr;
    if (cls == nullptr || std::strcmp(cls->class_name, "AVCodecContext") != 0)
        return;
    void *owner = static_cast<AVCodecContext *>(avcl)->opaque;
    std::lock_guard<std::mutex> hold(counted_lock);
    if (auto it = counted.find(owner); it != counted.end())
        (*it->second)++;
}

// More severe levels have lower numbers, so this drops warnings and chatter. The error is counted
// before its text is looked at, so one that formats to an empty line still marks the decoder's
// output as damaged; for the text, the last non-empty line wins.
void keep_error_line(void *avcl, int level, const char *fmt, va_list args) {
    if (level > AV_LOG_ERROR)
        return;
    count_decoder_error(avcl);
    char line[1024];
    // Zero keeps FFmpeg's "[name @ address]" prefix out of the line, which ends up inside a user's
    // message.
    int print_prefix = 0;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!text.empty())
        last_ffmpeg_line = text;
}

} // namespace

// Registering the same owner again replaces its counter. open() calls this before avcodec_open2(),
// so errors logged while the decoder opens are counted as well.
void count_errors_of(const void *owner, std::atomic<int> *counter) {
    std::lock_guard<std::mutex> hold(counted_lock);
    counted[owner] = counter;
}

// Erasing an owner that was not registered does nothing, so the destructor can call this for an
// Impl whose open() failed early or was not run.
void stop_counting(const void *owner) {
    std::lock_guard<std::mutex> hold(counted_lock);
    counted.erase(owner);
}

// The callback is global to the process, so it is set once however many readers open, from
// whichever threads.
void quiet_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(keep_error_line); });
}

// Gives the code's text with a small first letter, then the last logged line in brackets if it
// says something else: "invalid data found when processing input (<logged line>)". The logged line
// is cleared afterwards, so a later failure on this thread does not quote an old cause.
std::string ffmpeg_reason(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    std::string reason = text;
    if (!reason.empty())
        reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
    if (!last_ffmpeg_line.empty() && last_ffmpeg_line != text)
        reason += " (" + last_ffmpeg_line + ")";
    last_ffmpeg_line.clear();
    return reason;
}

// -1 means that no matrix is chosen here for the tag, which covers untagged video as well as
// spaces such as YCgCo. open() then falls back to matrix_for_rows(). Both BT.2020 variants share
// one set of coefficients.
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

// The guess for video without a usable tag: 719 rows give the SMPTE 170M matrix, 720 rows give
// BT.709. describe() words its explanation around the same boundary, so the two must change
// together.
AVColorSpace matrix_for_rows(uint32_t rows) {
    return rows < 720 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT709;
}

namespace {

// Folds a null name and FFmpeg's two "no information" names into one word. describe() compares
// against "unknown" to tell untagged video from a tag it cannot use.
const char *name_or_unknown(const char *name) {
    return name != nullptr && std::strcmp(name, "unspecified") != 0 &&
                   std::strcmp(name, "reserved") != 0
               ? name
               : "unknown";
}

// BT.470BG and SMPTE 170M have the same coefficients and so share the name "bt601". describe()
// tests for "rgb" and "bt601" literally.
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

// "bt709" becomes "BT.709"; a name without the "bt" start is put in capitals, so "smpte240m"
// becomes "SMPTE240M".
std::string upper_matrix(const std::string &name) {
    if (name.rfind("bt", 0) == 0)
        return "BT." + name.substr(2);
    std::string s = name;
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// pos stays at or below size, since memory_seek() refuses anything past the end, so the
// subtraction cannot wrap. A read near the end is short, and the end itself has to be AVERROR_EOF:
// a custom read callback may not signal it with 0.
int memory_read(void *opaque, uint8_t *buf, int size) {
    auto *m = static_cast<MemoryInput *>(opaque);
    const size_t n = std::min(size_t(size), m->size - m->pos);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return int(n);
}

int64_t memory_seek(void *opaque, int64_t offset, int whence) {
    auto *m = static_cast<MemoryInput *>(opaque);
    // FFmpeg may OR this hint into whence, and the comparisons below would miss if it stayed.
    // AVSEEK_SIZE asks for the length and must leave the position alone.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE)
        return int64_t(m->size);
    int64_t base = whence == SEEK_CUR ? int64_t(m->pos) : whence == SEEK_END ? int64_t(m->size) : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return AVERROR(EINVAL);
    // A seek to exactly the size is accepted, and the next read then reports the end. A refused
    // seek leaves pos as it was.
    const int64_t to = base + offset;
    if (to < 0 || to > int64_t(m->size))
        return AVERROR(EINVAL);
    m->pos = size_t(to);
    return to;
}

// A colour tag as the file gave it, which may be a number that the enum does not name.
template <class Tag> Tag known(const Tag &stored, int count, Tag unspecified) {
    // The value is copied out as plain bytes, so a number outside the enum is tested as an int
    // before it is used as a Tag. That needs both types to have the same size. Anything negative
    // or from count upwards becomes unspecified.
    static_assert(sizeof(Tag) == sizeof(int));
    int value;
    std::memcpy(&value, &stored, sizeof value);
    return value >= 0 && value < count ? Tag(value) : unspecified;
}

// Demuxers that take files of other kinds for video: text as ANSI art.
bool refused_demuxer(const char *name) {
    return std::strcmp(name, "tty") == 0;
}

// Explains why no video was found. A cover picture is a video stream to FFmpeg and lands under
// "other", so a song with cover art gives "it holds 1 audio stream, 1 other stream".
std::string count_streams(const AVFormatContext *f) {
    int audio = 0, subtitles = 0, other = 0;
    for (unsigned i = 0; i < f->nb_streams; i++) {
        const AVMediaType t = f->streams[i]->codecpar->codec_type;
        (t == AVMEDIA_TYPE_AUDIO ? audio : t == AVMEDIA_TYPE_SUBTITLE ? subtitles : other)++;
    }
    if (audio + subtitles + other == 0)
        return "it holds no stream";
    std::string s = "it holds";
    auto add = [&](int n, const char *what) {
        if (n == 0)
            return;
        // "it holds" is 8 characters long, so a longer string means that a kind has been added
        // already and a comma is due.
        if (s.size() > 8)
            s += ",";
        // Appended piece by piece: GCC 12 at -O3 warns wrongly about " " + std::to_string(n).
        s += ' ';
        s += std::to_string(n);
        s += ' ';
        s += what;
        s += n == 1 ? " stream" : " streams";
    };
    add(audio, "audio");
    add(subtitles, "subtitle");
    add(other, "other");
    return s;
}

} // namespace

// An untagged 480-row clip reads "BT.601 matrix assumed (untagged, below 720 rows), limited range
// assumed". A tag that could not be used is named in place of "untagged".
std::string VideoColour::describe() const {
    if (used_matrix == "rgb")
        return "RGB, no matrix";
    std::string s = upper_matrix(used_matrix) + " matrix";
    if (matrix_assumed) {
        s += " assumed (";
        s += matrix == "unknown" ? "untagged" : "tagged " + matrix + ", which is not supported";
        // An assumed matrix comes from matrix_for_rows(), which has two answers, so the name alone
        // tells which side of 720 rows the video is on.
        s += used_matrix == "bt601" ? ", below 720 rows)" : ", 720 rows or more)";
    }
    s += std::string(", ") + (used_range == "pc" ? "full" : "limited") + " range";
    if (range_assumed)
        s += " assumed";
    return s;
}

// Also runs for an Impl whose open() stopped half-way: the FFmpeg free functions used here accept
// null pointers, so whatever was not reached is skipped. The decoder is taken off the error list
// before it is freed.
VideoReader::Impl::~Impl() {
    segments.reset(); // its threads read the file and count errors here
    stop_counting(this);
    drop_held();
    sws_freeContext(own.sws);
    for (Converter &c : spare_converters)
        sws_freeContext(c.sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    // Closing the format leaves a custom I/O context to its owner, and closing may still use it,
    // so it goes last. The buffer is freed through the context because libavformat may have
    // replaced the one that open() allocated.
    if (memory_io != nullptr) {
        av_freep(&memory_io->buffer);
        avio_context_free(&memory_io);
    }
}

bool VideoReader::Impl::fail(const std::string &reason, std::string &error) const {
    error = path + ": " + reason;
    return false;
}

// Expects a fresh Impl and runs once on it. The order is demuxer, stream choice, size limits,
// decoder, info, colour, then the seek. On failure it leaves what it has built for the destructor,
// and VideoReader swaps the Impl for an empty one.
bool VideoReader::Impl::open(const VideoReadOptions &options, std::string &error) {
    quiet_ffmpeg_log();
    opt = options;
    AVDictionary *args = nullptr;
    const char *url = path.c_str();
    if (memory.data != nullptr) {
        auto *buffer = static_cast<unsigned char *>(av_malloc(1 << 16));
        memory_io =
            avio_alloc_context(buffer, 1 << 16, 0, &memory, memory_read, nullptr, memory_seek);
        // avio_alloc_context() succeeds even with a null buffer, so both pointers are tested. Once
        // there is a context it owns the buffer and the destructor frees the two together; without
        // one the buffer has to be freed here.
        if (buffer == nullptr || memory_io == nullptr) {
            if (memory_io == nullptr)
                av_free(buffer);
            return fail("not enough memory", error);
        }
        format = avformat_alloc_context();
        if (format == nullptr)
            return fail("not enough memory", error);
        // With pb set beforehand, avformat_open_input() reads through it and does not open the
        // url, which is why that can be empty.
        format->pb = memory_io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        url = "";
    } else {
        // A file names no other file or place: playlists and references stay within files.
        av_dict_set(&args, "protocol_whitelist", "file", 0);
    }
    const AVInputFormat *demuxer = nullptr;
    if (opt.raw.given()) {
        if (!raw_input(args, url, error)) {
            av_dict_free(&args);
            return false;
        }
        demuxer = av_find_input_format("rawvideo");
    }
    // On failure this frees the format context and nulls the pointer, so the destructor finds
    // nothing to close. The dictionary comes back holding the options that were not used, and has
    // to be freed either way.
    int rc = avformat_open_input(&format, url, demuxer, &args);
    av_dict_free(&args);
    if (rc < 0) {
        if (rc == AVERROR_INVALIDDATA) {
            // This message quotes no FFmpeg reason, so the logged line is dropped here, or the
            // next failure on this thread would quote it.
            last_ffmpeg_line.clear();
            return fail("not a video file, or a damaged one", error);
        }
        // A header cut short reads as an I/O error.
        if (rc == AVERROR_EOF || rc == AVERROR(EIO)) {
            // Clearing first leaves ffmpeg_reason() with the code's own text and no logged line in
            // brackets.
            last_ffmpeg_line.clear();
            return fail("damaged or truncated video file (" + ffmpeg_reason(rc) + ")", error);
        }
        return fail("cannot open: " + ffmpeg_reason(rc), error);
    }
    if (refused_demuxer(format->iformat->name))
        return fail("not a video file", error);
    // Bare frames say nothing that probing could find, and probing would read the pipe.
    rc = opt.raw.given() ? 0 : avformat_find_stream_info(format, nullptr);
    if (rc < 0)
        return fail("damaged video file: " + ffmpeg_reason(rc), error);

    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // Cover art counts as a video stream and can win the choice. In that case the first stream
    // with real video takes its place, and a file that has the picture alone ends with -1 and the
    // error below.
    if (stream >= 0 && (format->streams[stream]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        stream = -1;
        for (unsigned i = 0; i < format->nb_streams && stream < 0; i++)
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(format->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
                stream = int(i);
    }
    if (stream < 0)
        return fail("no video stream in the file (" + count_streams(format) + ")", error);
    AVStream *st = format->streams[stream];
    const AVCodecParameters *par = st->codecpar;
    if (par->width <= 0 || par->height <= 0)
        return fail("the video stream has no frame size", error);
    // Both sides are widened before multiplying: 65536 x 65536 would already overflow 32 bits.
    const uint64_t pixels = uint64_t(par->width) * uint64_t(par->height);
    if (pixels > opt.max_pixels)
        return fail(std::to_string(par->width) + " x " + std::to_string(par->height) +
                        " pixels exceeds the limit of " + std::to_string(opt.max_pixels) +
                        " pixels (raise it with --max-pixels)",
                    error);
    // The result of the check is what counts; bytes itself is not read again.
    size_t bytes = 0;
    if (!raster_bytes(uint64_t(par->width), uint64_t(par->height), 3, bytes))
        return fail("video frames too large for this computer", error);

    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr)
        return fail(std::string("no decoder for the video codec ") +
                        name_or_unknown(avcodec_get_name(par->codec_id)),
                    error);
    decoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (decoder == nullptr || packet == nullptr || frame == nullptr)
        return fail("not enough memory", error);
    if ((rc = avcodec_parameters_to_context(decoder, par)) < 0)
        return fail("cannot decode the video stream: " + ffmpeg_reason(rc), error);
    decoder->pkt_timebase = st->time_base;
    decoder->thread_count = int(opt.threads);
    // Damaged data is an error, never a concealed picture that would be checked as if whole.
    // Some decoders (FFV1's checksums) only log what they conceal: the log counts too.
    decoder->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
    // Set before avcodec_open2(), because frame threads get their contexts copied from this one,
    // and count_decoder_error() finds the owner through the copy's `opaque`.
    decoder->opaque = this;
    count_errors_of(this, &decode_errors);
    if ((rc = avcodec_open2(decoder, codec, nullptr)) < 0)
        return fail("cannot decode the video stream: " + ffmpeg_reason(rc), error);

    time_base = st->time_base;
    // The average rate is preferred and the stream's base rate is the fallback; bare frames take
    // the rate the user gave, which raw_input() has already checked. A rate of 0/1 stands for
    // unknown, and later code tests rate.num before it inverts the rate.
    rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                    : st->r_frame_rate;
    if (opt.raw.given())
        av_parse_video_rate(&rate, opt.raw.rate.c_str());
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{0, 1};
    // The zero point for frame indices: after a seek, an index is worked out from the distance to
    // start_pts.
    start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;

    info.width = uint32_t(par->width);
    info.height = uint32_t(par->height);
    info.rate_num = rate.num;
    info.rate_den = rate.den;
    info.time_base_num = time_base.num;
    info.time_base_den = time_base.den;
    info.start_time = double(start_pts) * av_q2d(time_base);
    // The stream's own duration is in its time base, the container's in units of AV_TIME_BASE. The
    // container's can cover longer audio, so it comes second.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        info.duration = double(st->duration) * av_q2d(time_base);
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        info.duration = double(format->duration) / AV_TIME_BASE;
    if (opt.raw.given()) {
        // Alignment 1 means rows without padding, the way bare frames are stored. A 4 x 2 rgb24
        // frame is 24 bytes, so a 100-byte file counts as 4 frames, and the 4 bytes left over are
        // reported as an incomplete frame when reading gets there. A pipe has no size and gets no
        // count.
        raw_frame_bytes = size_t(
            av_image_get_buffer_size(AVPixelFormat(par->format), par->width, par->height, 1));
        const int64_t size = avio_size(format->pb);
        if (size >= 0 && raw_frame_bytes > 0)
            info.frame_count = size / int64_t(raw_frame_bytes);
    } else if (st->nb_frames > 0) {
        info.frame_count = st->nb_frames;
    } else if (info.duration > 0 && rate.num > 0) {
        // Rounded to the nearest frame: 10.01 s at 30000/1001 gives 300. The flag tells callers
        // that the count was worked out from the duration and may differ from what decoding finds.
        info.frame_count = std::llround(info.duration * av_q2d(rate));
        info.frame_count_estimated = true;
    }
    info.container = format->iformat->name;
    info.codec = codec->name;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(par->format));
    info.pixel_format = desc != nullptr ? desc->name : "unknown";

    tag_space = known(par->color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    tag_range = known(par->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    tag_transfer = known(par->color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
    tag_primaries = known(par->color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    VideoColour &c = info.colour;
    c.matrix = name_or_unknown(av_color_space_name(tag_space));
    c.range = name_or_unknown(av_color_range_name(tag_range));
    c.transfer = name_or_unknown(av_color_transfer_name(tag_transfer));
    c.primaries = name_or_unknown(av_color_primaries_name(tag_primaries));
    // RGB sources need no matrix and are taken as full range, whatever their tags say.
    // make_converter() skips the colour setup for AVCOL_SPC_RGB.
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        matrix = AVCOL_SPC_RGB;
        full_range = true;
    } else {
        // A tag with a known matrix is used as it stands; otherwise the height decides and the
        // choice is marked as assumed. Video tagged "ycgco" with 1080 rows is converted as BT.709,
        // while info.colour.matrix still says what the file claimed.
        matrix = tag_space;
        if (sws_matrix_of(matrix) < 0) {
            matrix = matrix_for_rows(info.height);
            c.matrix_assumed = true;
        }
        // The JPEG formats are full range whatever the tag says.
        const bool jpeg = desc != nullptr && std::strncmp(desc->name, "yuvj", 4) == 0;
        full_range = jpeg || par->color_range == AVCOL_RANGE_JPEG;
        // An untagged range is treated as limited and marked as assumed. A JPEG format or an
        // explicit tag of either kind counts as known.
        c.range_assumed =
            !jpeg && par->color_range != AVCOL_RANGE_JPEG && par->color_range != AVCOL_RANGE_MPEG;
    }
    c.used_matrix = used_matrix_name(matrix);
    c.used_range = full_range ? "pc" : "tv";

    // A fourth channel needs both the caller's wish and a bare layout that has one; other input
    // comes out as RGB.
    channels = opt.keep_alpha && opt.raw.rgba ? 4 : 3;
    // A pipe goes forward only: the frames before the range are decoded and dropped.
    const bool seekable = (format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    // The seek comes last because it needs time_base, rate, start_pts and info.start_time.
    if (!opt.range.whole() && seekable && !seek_to_range())
        return fail("cannot seek to the range's first frame", error);
    return true;
}

// The rawvideo demuxer's options for bare frames; "-" reads standard input.
bool VideoReader::Impl::raw_input(AVDictionary *&args, const char *&url, std::string &error) {
    const RawVideo &raw = opt.raw;
    AVRational parsed;
    // Parsed to check it: the demuxer gets the text itself, and open() parses it again for `rate`.
    if (av_parse_video_rate(&parsed, raw.rate.c_str()) < 0 || parsed.num <= 0)
        return fail("'" + raw.rate + "' is not a frame rate", error);
    if (from_stdin) {
        if (::isatty(STDIN_FILENO) == 1)
            return fail("is a terminal; pipe bare frames into it", error);
        url = "pipe:0";
        // Replaces the "file" entry that open() put under the same key, so reading standard input
        // permits the pipe protocol and no other.
        av_dict_set(&args, "protocol_whitelist", "pipe", 0);
        widen_pipe(STDIN_FILENO);
    }
    const std::string size = std::to_string(raw.width) + "x" + std::to_string(raw.height);
    av_dict_set(&args, "video_size", size.c_str(), 0);
    av_dict_set(&args, "pixel_format", raw.pixel_format(), 0);
    av_dict_set(&args, "framerate", raw.rate.c_str(), 0);
    return true;
}

// To the keyframe at or before the range's first frame; decoding forward drops what precedes.
bool VideoReader::Impl::seek_to_range() {
    // A start at or before the first frame needs no seek. Otherwise the time becomes time-base
    // units: 2.5 s at 1/90000 is 225000. Times are on the stream's own clock, so start_pts is not
    // added.
    if (opt.range.by_time) {
        if (opt.range.start <= info.start_time)
            return true;
        seek_target = std::llround(opt.range.start / av_q2d(time_base));
    } else {
        if (opt.range.first <= 0 || rate.num == 0)
            return true; // without a rate the first frame's time is unknown: count from 0
        // Frame 100 at 25 frames a second with a time base of 1/12800 lies 100 x 512 = 51200 units
        // after start_pts.
        seek_target = start_pts + av_rescale_q(opt.range.first, av_inv_q(rate), time_base);
    }
    return seek_before(0);
}

// Seeks `back` time-base units before the range's start. Some containers (MP4) seek by
// decoding time, which can land on a keyframe shown after the start: the caller then asks
// again from further back, and from the first frame at last.
bool VideoReader::Impl::seek_before(int64_t back) {
    // A target at or before the start, or a seek that the container refuses, is no failure yet:
    // decoding restarts from the first frame, and place() drops what precedes the range.
    const int64_t target = seek_target - back;
    if (target <= start_pts || av_seek_frame(format, stream, target, AVSEEK_FLAG_BACKWARD) < 0)
        return restart_from_beginning();
    // Has to come before the assignments below, since it clears seeked and tolerant. seek_back is
    // remembered so that frame_done() can double the distance if this landing is too late as well.
    reset_decoding();
    seeked = true;
    tolerant = true;
    seek_back = back;
    return true;
}

// Leaves seeked false, so frames are counted from 0 again and their indices no longer depend on
// timestamps. The second seek call is for demuxers that reject the first one.
bool VideoReader::Impl::restart_from_beginning() {
    int rc = avformat_seek_file(format, stream, INT64_MIN, start_pts, start_pts, 0);
    if (rc < 0)
        rc = av_seek_frame(format, stream, start_pts, AVSEEK_FLAG_BACKWARD);
    reset_decoding();
    return rc >= 0;
}

// Called after the file position has moved. The decoder still holds pictures from the old place,
// and after draining it takes no packets until it is flushed. Held packets are dropped because
// they belong to the old position.
void VideoReader::Impl::reset_decoding() {
    drop_held();
    avcodec_flush_buffers(decoder);
    draining = false;
    seeked = false;
    tolerant = false;
    next_index = 0;
    last_pts = AV_NOPTS_VALUE;
}

// Freeing through the local pointer leaves stale pointers in the list, so the clear must follow
// directly.
void VideoReader::Impl::drop_held() {
    for (AVPacket *p : held)
        av_packet_free(&p);
    held.clear();
}

namespace {

// The decoding time stands in where there is no presentation time. The result can still be
// AV_NOPTS_VALUE, and release_before() handles that.
int64_t packet_time(const AVPacket *p) {
    return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
}

} // namespace

// A packet of another stream: straight to the sink for a whole clip, held within a range.
int VideoReader::Impl::pass_on(AVPacket *p, std::string &error) {
    if (!sink)
        return 0;
    if (opt.range.whole())
        return sink(p, error) ? 0 : -1;
    AVPacket *copy = av_packet_alloc();
    if (copy == nullptr) {
        error = path + ": not enough memory";
        return -1;
    }
    // Moves the data without copying it and leaves p empty, so the caller's av_packet_unref()
    // afterwards has nothing to release.
    av_packet_move_ref(copy, p);
    held.push_back(copy);
    return 0;
}

// Forwards (or with !forward drops) the held packets that come before video_pts; those before
// the range's first frame are dropped.
int VideoReader::Impl::release_before(int64_t video_pts, bool forward, std::string &error) {
    for (auto it = held.begin(); it != held.end();) {
        AVPacket *p = *it;
        const AVRational tb = format->streams[p->stream_index]->time_base;
        const int64_t t = packet_time(p);
        // Packets and video count in different units, so av_compare_ts() compares them. Audio at
        // 48000 in 1/48000 and a frame at 12800 in 1/12800 are both at 1 s, so that packet waits
        // for the next frame. A missing video time means the end of the stream and lets everything
        // go; packets without a time go at the first chance.
        const bool before_end = video_pts == AV_NOPTS_VALUE || t == AV_NOPTS_VALUE ||
                                av_compare_ts(t, tb, video_pts, time_base) < 0;
        if (!before_end) {
            ++it;
            continue;
        }
        const bool in_range = t == AV_NOPTS_VALUE || range_first_pts == AV_NOPTS_VALUE ||
                              av_compare_ts(t, tb, range_first_pts, time_base) >= 0;
        if (forward && in_range && !sink(p, error)) {
            // p is still in the list at this point, so drop_held() frees it too; freeing it here
            // as well would free it twice.
            drop_held();
            return -1;
        }
        av_packet_free(&p);
        it = held.erase(it);
    }
    return 0;
}

// Bilinear chroma, full chroma resolution and accurate rounding: the colours a careful display
// shows, not the fast path's shared chroma; bit-exact, so every machine and thread count gives
// the same bytes, sliced or not.
bool VideoReader::Impl::make_converter(Converter &converter, unsigned threads,
                                       AVPixelFormat from) const {
    // A reference to converter.sws is used from here on, so a failure leaves null in the
    // converter, and the next scale() builds it anew although from and threads already match.
    sws_freeContext(converter.sws);
    SwsContext *&sws = converter.sws;
    // Set up through options because sws_getContext() takes no thread count. The options have to
    // be in place before sws_init_context().
    sws = sws_alloc_context();
    converter.from = from;
    converter.threads = threads;
    if (sws == nullptr)
        return false;
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;
    av_opt_set_int(sws, "srcw", info.width, 0);
    av_opt_set_int(sws, "srch", info.height, 0);
    av_opt_set_int(sws, "src_format", from, 0);
    av_opt_set_int(sws, "dstw", info.width, 0);
    av_opt_set_int(sws, "dsth", info.height, 0);
    av_opt_set_int(sws, "dst_format", channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, 0);
    av_opt_set_int(sws, "sws_flags", flags, 0);
    av_opt_set_int(sws, "threads", threads, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        sws = nullptr;
        return false;
    }
    // Input range follows the stream and output is full range. The last three arguments are
    // neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
    if (matrix != AVCOL_SPC_RGB)
        sws_setColorspaceDetails(sws, sws_getCoefficients(sws_matrix_of(matrix)), full_range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    return true;
}

namespace {

void keep_buffer(void *, uint8_t *) {}

} // namespace

// The decoded picture into rgb, the caller's memory, lent to a frame that never frees it.
bool VideoReader::Impl::scale(Converter &converter, unsigned threads, const AVFrame *picture,
                              uint8_t *rgb, std::string &error) const {
    const AVPixelFormat from = AVPixelFormat(picture->format);
    // Setting up a scaler is costly, so it is kept from frame to frame. It is rebuilt when there
    // is none yet, when the stream changes its pixel format, or when the thread count differs.
    if ((converter.sws == nullptr || from != converter.from || threads != converter.threads) &&
        !make_converter(converter, threads, from)) {
        error = path + ": cannot convert the " + name_or_unknown(av_get_pix_fmt_name(from)) +
                " frames to RGB";
        return false;
    }
    const size_t bytes = size_t(info.width) * info.height * channels;
    AVFrame *out = av_frame_alloc();
    // The destination needs a reference-counted buffer: sws_scale_frame() allocates its own for a
    // clear frame, and the pixels would then not land in rgb.
    AVBufferRef *buffer =
        out != nullptr ? av_buffer_create(rgb, bytes, keep_buffer, nullptr, 0) : nullptr;
    if (buffer == nullptr) {
        av_frame_free(&out);
        error = path + ": not enough memory";
        return false;
    }
    // From here the frame owns the buffer reference, and freeing the frame releases it; the pixels
    // stay with the caller.
    out->buf[0] = buffer;
    out->data[0] = rgb;
    out->linesize[0] = int(info.width * channels);
    out->width = int(info.width);
    out->height = int(info.height);
    out->format = channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    const int rc = sws_scale_frame(converter.sws, out, picture);
    av_frame_free(&out);
    if (rc < 0) {
        error = path + ": cannot convert frame to RGB: " + ffmpeg_reason(rc);
        return false;
    }
    return true;
}

// Uses up the picture: past the first check it is freed whether or not the conversion works, so a
// second call with the same frame reports that there is none. It is const and takes the converter
// as an argument, so calls with different converters and frames can run side by side.
bool VideoReader::Impl::convert(Converter &converter, unsigned threads, DecodedFrame &frame,
                                const PixelStorage &storage, VideoFrame &out,
                                std::string &error) const {
    if (frame.picture_ == nullptr) {
        error = path + ": no decoded frame to convert";
        return false;
    }
    const size_t bytes = size_t(info.width) * info.height * channels;
    uint8_t *rgb = storage(info.width, info.height, channels);
    bool ok = rgb != nullptr;
    // Three ways on: no memory from the caller, a bare frame that already has the output layout
    // with packed rows and is copied as it is, or a decoded picture that has to be scaled.
    if (!ok)
        error = path + ": no memory for frame " + std::to_string(frame.index);
    else if (frame.bare_)
        std::memcpy(rgb, frame.picture_->data[0], bytes);
    else
        ok = scale(converter, threads, frame.picture_, rgb, error);
    av_frame_free(&frame.picture_);
    if (!ok)
        return false;
    out.index = frame.index;
    out.pts = frame.pts;
    out.time = frame.time;
    out.pixels = RasterView(info.width, info.height, channels, rgb, bytes);
    return true;
}

// Where a frame falls: before the range or after it, or (neither) in it.
void VideoReader::Impl::place(int64_t pts, int64_t index, bool &before, bool &after) const {
    // Both kinds of range leave the end out. Frames 10:20 put 9 before, 10 to 19 inside and 20
    // after. From 1.0 s for 0.5 s at a time base of 1/1000, a pts below 1000 is before and one
    // from 1500 is after. A negative end or duration means no end, and a negative start measures
    // the duration from 0.
    const FrameRange &r = opt.range;
    if (r.by_time) {
        before = r.start > 0 && pts < std::llround(r.start / av_q2d(time_base));
        after = r.duration >= 0 &&
                pts >= std::llround((std::max(r.start, 0.0) + r.duration) / av_q2d(time_base));
    } else {
        before = index < r.first;
        after = r.end >= 0 && index >= r.end;
    }
}

namespace {

// Up to size bytes into buf, as many as there are: the count, or an FFmpeg error code.
int64_t read_fully(AVIOContext *pb, uint8_t *buf, size_t size) {
    // The cap is there because avio_read() takes an int. An error part-way returns the code and
    // gives up the bytes read so far; the end of the file returns them as a short count, from
    // which next_raw() recognises a cut-off frame.
    size_t done = 0;
    while (done < size) {
        const int n = avio_read(pb, buf + done, int(std::min<size_t>(size - done, 1 << 30)));
        if (n == AVERROR_EOF || n == 0)
            break;
        if (n < 0)
            return n;
        done += size_t(n);
    }
    return int64_t(done);
}

} // namespace

// Bare frames of the layout given (rgb24 as RGB, rgba as kept RGBA): read straight into the
// caller's memory, with no packet, decoder or conversion between, which would each copy the
// frame. A frame's place in the stream is its index, as the rawvideo demuxer counts.
int VideoReader::Impl::next_raw(const PixelStorage &storage, VideoFrame &out, std::string &error) {
    while (!finished) {
        // Whole frames are read each time, so the position gives the index without a counter: byte
        // 72 with 24-byte frames is frame 3. Without a rate, one frame counts as one time-base
        // unit.
        const int64_t index = avio_tell(format->pb) / int64_t(raw_frame_bytes);
        const int64_t pts =
            start_pts + (rate.num > 0 ? av_rescale_q(index, av_inv_q(rate), time_base) : index);
        bool before = false, after = false;
        place(pts, index, before, after);
        // Tested before storage is asked for, so the caller gives up no memory for a frame past
        // the range.
        if (after) {
            finished = true;
            break;
        }
        uint8_t *into = nullptr;
        if (before) {
            // Input that cannot seek has to be read through to reach the range, and these frames
            // go into scratch memory that is reused for the next one.
            skipped.resize(raw_frame_bytes);
            into = skipped.data();
        } else if ((into = storage(info.width, info.height, channels)) == nullptr) {
            error = path + ": no memory for frame " + std::to_string(index);
            return -1;
        }
        const int64_t got = read_fully(format->pb, into, raw_frame_bytes);
        if (got < 0) {
            error = path + ": cannot read the file: " + ffmpeg_reason(int(got));
            return -1;
        }
        // The end falls exactly between two frames. This is normal unless nothing was read at all.
        // The caller's storage may already have been taken by now, though no frame is given for
        // it.
        if (got == 0) {
            if (packets_read == 0) {
                error = path + ": no frames: the input is empty";
                return -1;
            }
            finished = true;
            break;
        }
        packets_read++;
        if (size_t(got) != raw_frame_bytes) {
            error = path + ": last frame is " + std::to_string(got) + " bytes, a " +
                    std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                    opt.raw.pixel_format() + " frame is " + std::to_string(raw_frame_bytes);
            return -1;
        }
        if (before)
            continue;
        // Frames before the range come first, so the scratch memory has done its work once one is
        // inside.
        skipped = {};
        emitted_any = true;
        out.index = index;
        out.pts = pts;
        out.time = double(pts) * av_q2d(time_base);
        out.pixels = RasterView(info.width, info.height, channels, into, raw_frame_bytes);
        return 1;
    }
    return 0;
}

// The decoded frame in `frame`: placed in the range, and moved to `out` to be converted. 1 a
// frame given, 0 one dropped before the range, 2 the range is over, -1 an error.
int VideoReader::Impl::frame_done(DecodedFrame &out, std::string &error) {
    int64_t pts = frame->best_effort_timestamp;
    // One frame in time-base units: 40 for 25 frames a second at 1/1000. A frame without a time
    // follows the last one by that step, so 80 leads to 120, and by at least 1 if a unit is longer
    // than a frame.
    const int64_t step = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), time_base) : 1;
    if (pts == AV_NOPTS_VALUE)
        pts = last_pts != AV_NOPTS_VALUE ? last_pts + std::max<int64_t>(step, 1)
                                         : start_pts + next_index * step;
    int64_t index = next_index;
    if (seeked) {
        // After a seek the count is unknown, so the index comes from the time: 51200 units past
        // start_pts at 1/12800 and 25 frames a second is frame 100. Rounding to nearest absorbs
        // small timestamp errors.
        index = rate.num > 0 ? av_rescale_q_rnd(pts - start_pts, time_base, av_inv_q(rate),
                                                AV_ROUND_NEAR_INF)
                             : 0;
        const bool late = opt.range.by_time ? pts > seek_target : index > opt.range.first;
        // The seek landed past the wanted start. It is repeated from one second further back, then
        // two, four and so on; once the target reaches start_pts, seek_before() restarts from the
        // first frame and clears seeked, which ends the retries. Returning 0 makes next_decoded()
        // read on from the new position.
        if (late) {
            av_frame_unref(frame);
            const int64_t second =
                std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 1}, time_base));
            if (!seek_before(seek_back > 0 ? seek_back * 2 : second)) {
                error = path + ": cannot go back to the first frame";
                return -1;
            }
            return 0;
        }
        // This frame is now the anchor, and later indices count up from it one by one.
        seeked = false;
    }
    next_index = index + 1;
    last_pts = pts;

    bool before = false, after = false;
    place(pts, index, before, after);
    if (before) {
        // Takes note of the errors so far, so that damage in frames the user did not ask for does
        // not fail the first frame of the range.
        errors_seen = decode_errors;
        av_frame_unref(frame);
        return 0;
    }
    // This frame is beyond the range, but its time still says which held packets come before the
    // end. Those are sent on, and the rest are dropped.
    if (after) {
        av_frame_unref(frame);
        if (release_before(pts, true, error) < 0)
            return -1;
        drop_held();
        finished = true;
        return 2;
    }

    // Any one of three signs refuses the frame: the decoder's own flags, the corrupt flag, or an
    // error logged since the last frame dropped before the range.
    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) ||
        decode_errors != errors_seen) {
        av_frame_unref(frame);
        error = path + ": damaged video data at frame " + std::to_string(index);
        return -1;
    }
    // The converter and the caller's storage are set up for the size in info, so a change of size
    // within the stream is refused.
    if (uint32_t(frame->width) != info.width || uint32_t(frame->height) != info.height) {
        error = path + ": frame " + std::to_string(index) + " is " + std::to_string(frame->width) +
                " x " + std::to_string(frame->height) + ", not the stream's " +
                std::to_string(info.width) + " x " + std::to_string(info.height);
        av_frame_unref(frame);
        return -1;
    }
    // Has to be set before release_before() runs below, which drops held packets earlier than this
    // time. From the first frame given out, decoding errors are no longer tolerated.
    if (!emitted_any)
        range_first_pts = pts;
    emitted_any = true;
    tolerant = false;
    if (release_before(pts, true, error) < 0) {
        av_frame_unref(frame);
        return -1;
    }
    AVFrame *picture = av_frame_alloc();
    if (picture == nullptr) {
        av_frame_unref(frame);
        error = path + ": not enough memory";
        return -1;
    }
    // Empties `frame` without copying pixels, so the decoder can fill it again while the caller
    // keeps the picture.
    av_frame_move_ref(picture, frame);
    hand_over(out, picture, index, pts, double(pts) * av_q2d(time_base));
    return 1;
}

// Takes over the picture and frees the one that out still held, so a caller can reuse one
// DecodedFrame in a loop. bare_ false sends it through scale() later.
void VideoReader::Impl::hand_over(DecodedFrame &out, AVFrame *picture, int64_t index, int64_t pts,
                                  double time) {
    av_frame_free(&out.picture_);
    out.picture_ = picture;
    out.bare_ = false;
    out.index = index;
    out.pts = pts;
    out.time = time;
}

// A bare frame as next_raw() reads it, into memory of its own for the frame to hold.
int VideoReader::Impl::next_bare(DecodedFrame &out, std::string &error) {
    AVBufferRef *buffer = nullptr;
    VideoFrame read;
    const int rc = next_raw(
        [&](uint32_t, uint32_t, uint32_t) -> uint8_t * {
            // Dropping an earlier buffer first keeps it from leaking if storage is asked for more
            // than once.
            av_buffer_unref(&buffer);
            buffer = av_buffer_alloc(raw_frame_bytes);
            return buffer != nullptr ? buffer->data : nullptr;
        },
        read, error);
    av_frame_free(&out.picture_);
    if (rc == 1 && (out.picture_ = av_frame_alloc()) == nullptr) {
        av_buffer_unref(&buffer);
        error = path + ": not enough memory";
        return -1;
    }
    // The buffer may exist even without a frame: next_raw() takes storage before it finds that the
    // input has ended.
    if (rc != 1) {
        av_buffer_unref(&buffer);
        return rc;
    }
    // The picture now owns the buffer, and freeing the picture releases it.
    out.picture_->buf[0] = buffer;
    out.picture_->data[0] = buffer->data;
    out.picture_->linesize[0] = int(info.width * channels);
    out.picture_->width = int(info.width);
    out.picture_->height = int(info.height);
    out.picture_->format = channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    out.bare_ = true;
    out.index = read.index;
    out.pts = read.pts;
    out.time = read.time;
    return 1;
}

int VideoReader::Impl::next(const PixelStorage &storage, VideoFrame &out, std::string &error) {
    // Bare frames skip the decoder when the output has as many channels as the input. RGBA input
    // without keep_alpha goes the long way, to be converted to RGB. With no file open,
    // next_decoded() below reports the error.
    if (format != nullptr && opt.raw.given() && channels == (opt.raw.rgba ? 4u : 3u))
        return next_raw(storage, out, error);
    DecodedFrame decoded;
    const int rc = next_decoded(decoded, error);
    if (rc != 1)
        return rc;
    // Uses the converter kept for this path, while VideoReader::convert() draws on the spare ones.
    return convert(own, opt.threads, decoded, storage, out, error) ? 1 : -1;
}

// Returns 1 for a frame, 0 at the end of the range or stream and -1 with error set. The loop asks
// the decoder for a picture first and reads another packet when it has none to give, so delayed
// pictures come out before new data goes in.
int VideoReader::Impl::next_decoded(DecodedFrame &out, std::string &error) {
    if (format == nullptr) {
        error = "no video file is open";
        return -1;
    }
    if (opt.raw.given() && channels == (opt.raw.rgba ? 4u : 3u))
        return next_bare(out, error);
    while (!finished) {
        int rc = avcodec_receive_frame(decoder, frame);
        if (rc == 0) {
            rc = frame_done(out, error);
            if (rc == 1 || rc == -1)
                return rc;
            // Covers a dropped frame, a repeated seek and the end of the range; for the last,
            // finished is set and ends the loop.
            continue;
        }
        if (rc == AVERROR_EOF) {
            finished = true;
            // No more frames will come, so the remaining packets of other streams go out now. If
            // no frame was given, they are dropped instead.
            if (release_before(AV_NOPTS_VALUE, emitted_any, error) < 0)
                return -1;
            break;
        }
        // Leading pictures after a seek may lack their references; they precede the range.
        if (rc != AVERROR(EAGAIN) && !tolerant) {
            error = path + ": damaged video data at frame " + std::to_string(next_index) + ": " +
                    ffmpeg_reason(rc);
            return -1;
        }
        // The input is used up, so a decoder that still wants data or reports a tolerated error
        // has nothing more to get. Without this exit the loop would go on reading at the end of
        // the file.
        if (draining) {
            finished = true;
            break;
        }
        rc = av_read_frame(format, packet);
        if (rc == AVERROR_EOF) {
            if (opt.raw.given() && packets_read == 0) {
                error = path + ": no frames: the input is empty";
                return -1;
            }
            draining = true;
            // An empty packet makes the decoder give out the pictures it was holding back for
            // reordering.
            avcodec_send_packet(decoder, nullptr);
            continue;
        }
        if (rc < 0) {
            error = path + ": cannot read the file: " + ffmpeg_reason(rc);
            return -1;
        }
        packets_read++;
        // The demuxer gives what is left at the end as a frame of its own.
        if (opt.raw.given() && size_t(packet->size) != raw_frame_bytes) {
            // The size is saved first because av_packet_unref() resets it.
            const int got = packet->size;
            av_packet_unref(packet);
            error = path + ": last frame is " + std::to_string(got) + " bytes, a " +
                    std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                    opt.raw.pixel_format() + " frame is " + std::to_string(raw_frame_bytes);
            return -1;
        }
        if (packet->stream_index != stream) {
            rc = pass_on(packet, error);
            av_packet_unref(packet);
            if (rc < 0)
                return -1;
            continue;
        }
        rc = avcodec_send_packet(decoder, packet);
        // The decoder has taken its own reference if it needs the data, so the packet can be
        // emptied for the next read whatever the result.
        av_packet_unref(packet);
        if (rc < 0 && rc != AVERROR(EAGAIN) && !tolerant) {
            error = path + ": damaged video data at frame " + std::to_string(next_index) + ": " +
                    ffmpeg_reason(rc);
            return -1;
        }
    }
    return 0;
}

VideoReader::VideoReader() : impl_(std::make_unique<Impl>()) {}
VideoReader::~VideoReader() = default;

bool VideoReader::open(const std::string &path, const VideoReadOptions &opt, std::string &error) {
    // A fresh Impl drops the former file and its state, which ends references obtained from
    // info(). After a failure another empty one replaces the half-built state, so next() says that
    // no file is open.
    impl_ = std::make_unique<Impl>();
    // "-" means standard input for bare frames alone; otherwise it is an ordinary file name.
    impl_->from_stdin = opt.raw.given() && path == "-";
    impl_->path = impl_->from_stdin ? "standard input" : path;
    if (!impl_->open(opt, error)) {
        impl_ = std::make_unique<Impl>();
        return false;
    }
    return true;
}

// The bytes are borrowed and read during decoding, so they must outlive the reader's use of them.
// data must not be null, since that is how Impl::open() tells memory from a path; name serves for
// messages.
bool VideoReader::open_bytes(const uint8_t *data, size_t size, const std::string &name,
                             const VideoReadOptions &opt, std::string &error) {
    impl_ = std::make_unique<Impl>();
    impl_->path = name;
    impl_->memory = MemoryInput{data, size, 0};
    if (!impl_->open(opt, error)) {
        impl_ = std::make_unique<Impl>();
        return false;
    }
    return true;
}

const VideoInfo &VideoReader::info() const {
    return impl_->info;
}

int VideoReader::next(const PixelStorage &storage, VideoFrame &frame, std::string &error) {
    return impl_->next(storage, frame, error);
}

int VideoReader::next_decoded(DecodedFrame &frame, std::string &error) {
    return impl_->next_decoded(frame, error);
}

void VideoReader::decode_in_segments(unsigned decoders, unsigned threads, size_t waiting) {
    impl_->decode_in_segments(decoders, threads, waiting);
}

int VideoReader::next_any(DecodedFrame &frame, std::string &error) {
    return impl_->next_any(frame, error);
}

int64_t VideoReader::lowest_to_come() const {
    return impl_->lowest_to_come();
}

// Each conversion takes a converter no other is using, or makes one: as many are made as
// conversions run at once, and each keeps its scaling set up for the frames after.
bool VideoReader::convert(DecodedFrame &frame, const PixelStorage &storage, VideoFrame &out,
                          std::string &error, unsigned threads) const {
    Impl &in = *impl_;
    Impl::Converter converter;
    {
        // The lock covers taking a converter and giving it back, not the conversion, so
        // conversions can overlap. With none to spare, the empty converter is filled in by
        // scale().
        std::lock_guard<std::mutex> hold(in.spare_lock);
        if (!in.spare_converters.empty()) {
            converter = in.spare_converters.back();
            in.spare_converters.pop_back();
        }
    }
    const bool ok = in.convert(converter, std::max(threads, 1u), frame, storage, out, error);
    std::lock_guard<std::mutex> hold(in.spare_lock);
    // Put back after a failure too: the context is either still usable or null, and a null one is
    // rebuilt at its next use.
    in.spare_converters.push_back(converter);
    return ok;
}

DecodedFrame::~DecodedFrame() {
    av_frame_free(&picture_);
}

// Takes over the picture and nulls the source's pointer, or both destructors would free it.
DecodedFrame::DecodedFrame(DecodedFrame &&other) noexcept
    : index(other.index), pts(other.pts), time(other.time), picture_(other.picture_),
      bare_(other.bare_) {
    other.picture_ = nullptr;
}

// The old picture is freed before the new one is taken, so without the self-assignment test a
// frame assigned to itself would lose its picture.
DecodedFrame &DecodedFrame::operator=(DecodedFrame &&other) noexcept {
    if (this != &other) {
        av_frame_free(&picture_);
        index = other.index;
        pts = other.pts;
        time = other.time;
        picture_ = other.picture_;
        bare_ = other.bare_;
        other.picture_ = nullptr;
    }
    return *this;
}

} // namespace vesk::host
