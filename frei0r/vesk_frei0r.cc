// The frei0r effect "vesk" (vesk.so): the video-safe filter for FFmpeg, MLT and GStreamer, and
// the editors built on them. A filter in the RGBA8888 colour model, with four parameters, in
// this order: standard (string: ntsc or pal), action (string: luminance, saturation or
// blacken), strict (bool) and show (bool). Nothing here knows of the host, its sockets or its
// processes: each frame goes through the signal library in this process.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "frei0r/frame_filter.h"
#include "signal/corrections.h"
#include "signal/video_signal.h"

using vesk::frei0r::FrameSettings;

namespace {

enum { PARAM_STANDARD, PARAM_ACTION, PARAM_STRICT, PARAM_SHOW, PARAM_COUNT };

const f0r_param_info_t PARAMS[PARAM_COUNT] = {
    {"standard", F0R_PARAM_STRING, "video standard: ntsc or pal"},
    {"action", F0R_PARAM_STRING, "what to do with unsafe pixels: luminance, saturation or blacken"},
    {"strict", F0R_PARAM_BOOL, "step each corrected pixel further until it passes the check"},
    {"show", F0R_PARAM_BOOL,
     "instead of fixing, show the picture in grey and each unsafe pixel in magenta"},
};

struct Word {
    const char *name;
    int code;
};
const Word STANDARDS[] = {{"ntsc", VIDEO_NTSC}, {"pal", VIDEO_PAL}};
const Word ACTIONS[] = {{"luminance", CORRECTION_REDUCE_LUMINANCE},
                        {"saturation", CORRECTION_REDUCE_SATURATION},
                        {"blacken", CORRECTION_BLACKEN}};

struct Instance {
    size_t pixels;
    FrameSettings settings;
    // What f0r_get_param_value hands out for the strings: the words of the codes in force.
    const char *standard_name, *action_name;
    std::vector<uint8_t> copy; // of a frame that the host gives as input and output at once
};

template <size_t N> const char *name_of(const Word (&words)[N], int code) {
    for (const Word &w : words)
        if (w.code == code)
            return w.name;
    return words[0].name;
}

// The code of value among words, in any case; otherwise a message, and the code stays.
template <size_t N>
void set_word(const Word (&words)[N], const char *param, const char *value, int &code) {
    std::string key = value != nullptr ? value : "";
    for (char &c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const Word &w : words)
        if (key == w.name) {
            code = w.code;
            return;
        }
    std::string allowed;
    for (size_t i = 0; i < N; i++)
        allowed += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + words[i].name;
    std::fprintf(stderr, "vesk: %s '%s' is not %s; it stays %s\n", param, key.c_str(),
                 allowed.c_str(), name_of(words, code));
}

} // namespace

extern "C" {

int f0r_init() {
    return 1;
}

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t *info) {
    info->name = "vesk";
    info->author = "Vesk developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = VESK_VERSION_MAJOR;
    info->minor_version = VESK_VERSION_MINOR;
    info->num_params = PARAM_COUNT;
    info->explanation = "Fixes the pixels that would be unsafe once encoded as an NTSC or PAL "
                        "video signal, or shows them in magenta over the picture in grey";
}

void f0r_get_param_info(f0r_param_info_t *info, int param_index) {
    if (param_index >= 0 && param_index < PARAM_COUNT)
        *info = PARAMS[param_index];
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    if (width == 0 || height == 0 || size_t(width) > SIZE_MAX / 4 / height)
        return nullptr;
    Instance *in = new (std::nothrow) Instance;
    if (in == nullptr)
        return nullptr;
    in->pixels = size_t(width) * height;
    in->settings = {VIDEO_NTSC, CORRECTION_REDUCE_LUMINANCE, false, false};
    in->standard_name = name_of(STANDARDS, in->settings.standard);
    in->action_name = name_of(ACTIONS, in->settings.action);
    return in;
}

void f0r_destruct(f0r_instance_t instance) {
    delete static_cast<Instance *>(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    Instance *in = static_cast<Instance *>(instance);
    FrameSettings &s = in->settings;
    switch (param_index) {
    case PARAM_STANDARD:
        set_word(STANDARDS, "standard", *static_cast<f0r_param_string *>(param), s.standard);
        in->standard_name = name_of(STANDARDS, s.standard);
        break;
    case PARAM_ACTION:
        set_word(ACTIONS, "action", *static_cast<f0r_param_string *>(param), s.action);
        in->action_name = name_of(ACTIONS, s.action);
        break;
    case PARAM_STRICT: s.strict = *static_cast<f0r_param_bool *>(param) >= 0.5; break;
    case PARAM_SHOW: s.show = *static_cast<f0r_param_bool *>(param) >= 0.5; break;
    }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    const Instance *in = static_cast<const Instance *>(instance);
    switch (param_index) {
    case PARAM_STANDARD: *static_cast<const char **>(param) = in->standard_name; break;
    case PARAM_ACTION: *static_cast<const char **>(param) = in->action_name; break;
    case PARAM_STRICT: *static_cast<f0r_param_bool *>(param) = in->settings.strict; break;
    case PARAM_SHOW: *static_cast<f0r_param_bool *>(param) = in->settings.show; break;
    }
}

void f0r_update(f0r_instance_t instance, double, const uint32_t *inframe, uint32_t *outframe) {
    Instance *in = static_cast<Instance *>(instance);
    const uint8_t *src = reinterpret_cast<const uint8_t *>(inframe);
    // The loops read one buffer and write another.
    if (inframe == outframe) {
        try {
            in->copy.resize(in->pixels * 4);
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr,
                         "vesk: not enough memory for a copy of the frame; it is left as it "
                         "is\n");
            return;
        }
        std::memcpy(in->copy.data(), src, in->copy.size());
        src = in->copy.data();
    }
    vesk::frei0r::filter_frame(in->settings, src, reinterpret_cast<uint8_t *>(outframe),
                               in->pixels);
}

void f0r_update2(f0r_instance_t instance, double time, const uint32_t *inframe1, const uint32_t *,
                 const uint32_t *, uint32_t *outframe) {
    f0r_update(instance, time, inframe1, outframe);
}

} // extern "C"
