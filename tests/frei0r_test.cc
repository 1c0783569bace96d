// The frei0r effect vesk.so, loaded as a host loads it: its description and parameters; every
// colour through it against the signal library's plain and strict loops (and, shown, against the
// test and the report's grey); instances of both standards at work at once; and frames through
// it against `vesk run --in-place` on the same bytes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include "file_bytes.h"
#include "signal/corrections.h"
#include "signal/scan_row.h"
#include "signal/strict_steps.h"
#include "signal/video_signal.h"
#include "temp_dir.h"

namespace {

// The effect's entry points, as a host finds them.
struct Effect {
    void *library = nullptr;
    int (*init)();
    void (*deinit)();
    void (*plugin_info)(f0r_plugin_info_t *);
    void (*param_info)(f0r_param_info_t *, int);
    f0r_instance_t (*construct)(unsigned, unsigned);
    void (*destruct)(f0r_instance_t);
    void (*set_param)(f0r_instance_t, f0r_param_t, int);
    void (*get_param)(f0r_instance_t, f0r_param_t, int);
    void (*update)(f0r_instance_t, double, const uint32_t *, uint32_t *);

    Effect() {
        library = dlopen(VESK_TEST_FREI0R, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        find(init, "f0r_init");
        find(deinit, "f0r_deinit");
        find(plugin_info, "f0r_get_plugin_info");
        find(param_info, "f0r_get_param_info");
        find(construct, "f0r_construct");
        find(destruct, "f0r_destruct");
        find(set_param, "f0r_set_param_value");
        find(get_param, "f0r_get_param_value");
        find(update, "f0r_update");
        init();
    }
    ~Effect() {
        if (library != nullptr) {
            deinit();
            dlclose(library);
        }
    }
    template <typename F> void find(F &f, const char *name) {
        f = reinterpret_cast<F>(dlsym(library, name));
        if (f == nullptr)
            library = nullptr;
    }
};

Effect &effect() {
    static Effect e;
    return e;
}

struct Mode {
    const char *standard, *action;
    bool strict, show;
};

std::string describe(const Mode &m) {
    return std::string(m.standard) + " " + m.action + (m.strict ? " strict" : "") +
           (m.show ? " shown" : "");
}

// One instance, with its parameters set as FFmpeg sets them.
struct Instance {
    f0r_instance_t instance;
    Instance(unsigned width, unsigned height) : instance(effect().construct(width, height)) {}
    ~Instance() { effect().destruct(instance); }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    void set(const Mode &m) {
        const char *standard = m.standard, *action = m.action;
        double strict = m.strict, show = m.show;
        effect().set_param(instance, &standard, 0);
        effect().set_param(instance, &action, 1);
        effect().set_param(instance, &strict, 2);
        effect().set_param(instance, &show, 3);
    }
    Bytes run(const Bytes &frame) {
        Bytes out(frame.size(), 0xa5);
        effect().update(instance, 0, reinterpret_cast<const uint32_t *>(frame.data()),
                        reinterpret_cast<uint32_t *>(out.data()));
        return out;
    }
};

const char *const ACTIONS[] = {"luminance", "saturation", "blacken"};

// Each action plain and strict, then shown, for one standard.
std::vector<Mode> modes_of(const char *standard) {
    std::vector<Mode> modes;
    for (const char *action : ACTIONS)
        for (bool strict : {false, true})
            modes.push_back({standard, action, strict, false});
    modes.push_back({standard, "luminance", false, true});
    return modes;
}

int action_code(const char *action) {
    return std::strcmp(action, "luminance") == 0    ? CORRECTION_REDUCE_LUMINANCE
           : std::strcmp(action, "saturation") == 0 ? CORRECTION_REDUCE_SATURATION
                                                    : CORRECTION_BLACKEN;
}

// What the mode makes of the frame, by the plain loops under the tables last built.
Bytes reference(const Mode &m, int standard, const Bytes &frame) {
    const size_t pixels = frame.size() / 4;
    Bytes out(frame.size(), 0);
    if (m.show) {
        for (size_t i = 0; i < pixels; i++) {
            const uint8_t *p = &frame[i * 4];
            uint8_t *o = &out[i * 4];
            if (pixel_is_unsafe(p[0], p[1], p[2])) {
                o[0] = o[2] = 255; // magenta, as the report marks unsafe pixels
            } else {
                o[0] = o[1] = o[2] =
                    uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
            }
            o[3] = p[3];
        }
        return out;
    }
    ScanState state;
    scan_state_init(&state, standard, action_code(m.action), 4, 0);
    (m.strict ? scan_row_strict : scan_row)(&state, out.data(), frame.data(), pixels);
    return out;
}

// "" when a equals b, else where the first pixel differs.
std::string first_difference(const Bytes &got, const Bytes &want, const Bytes &frame) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            const uint8_t *p = &frame[i / 4 * 4];
            return "pixel " + std::to_string(i / 4) + " (" + std::to_string(p[0]) + "," +
                   std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]) +
                   ") byte " + std::to_string(i % 4) + ": " + std::to_string(got[i]) + ", not " +
                   std::to_string(want[i]);
        }
    return "";
}

// Colours first .. first + count - 1, each once, with an alpha that varies from pixel to pixel.
Bytes colours(uint32_t first, uint32_t count) {
    Bytes px(size_t(count) * 4);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t c = first + i;
        px[i * 4] = uint8_t(c >> 16);
        px[i * 4 + 1] = uint8_t(c >> 8);
        px[i * 4 + 2] = uint8_t(c);
        px[i * 4 + 3] = uint8_t(i * 7);
    }
    return px;
}

// Random pixels with stretches of one colour, of the lengths that the fast loop takes whole.
Bytes test_frame(size_t pixels, uint32_t seed) {
    Bytes px = random_bytes(pixels * 4, seed);
    for (size_t start = 0; start + 200 < pixels; start += 997)
        for (size_t i = start + 1; i < start + 40 + start % 150; i++)
            std::memcpy(&px[i * 4], &px[start * 4], 3);
    return px;
}

class Frei0rEffect : public testing::Test {
  protected:
    void SetUp() override {
        if (effect().library == nullptr)
            FAIL() << VESK_TEST_FREI0R << ": " << dlerror();
    }
};

TEST_F(Frei0rEffect, DescribesItselfAndItsParameters) {
    f0r_plugin_info_t info;
    effect().plugin_info(&info);
    EXPECT_STREQ(info.name, "vesk");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, 4);
    const struct {
        const char *name;
        int type;
    } params[] = {{"standard", F0R_PARAM_STRING},
                  {"action", F0R_PARAM_STRING},
                  {"strict", F0R_PARAM_BOOL},
                  {"show", F0R_PARAM_BOOL}};
    for (int i = 0; i < 4; i++) {
        f0r_param_info_t p;
        effect().param_info(&p, i);
        EXPECT_STREQ(p.name, params[i].name);
        EXPECT_EQ(p.type, params[i].type) << p.name;
        EXPECT_NE(p.explanation, nullptr) << p.name;
    }

    Instance in(64, 8);
    ASSERT_NE(in.instance, nullptr);
    auto standard = [&] {
        const char *s = nullptr;
        effect().get_param(in.instance, &s, 0);
        return std::string(s);
    };
    auto action = [&] {
        const char *s = nullptr;
        effect().get_param(in.instance, &s, 1);
        return std::string(s);
    };
    auto flag = [&](int index) {
        double v = -1;
        effect().get_param(in.instance, &v, index);
        return v;
    };
    EXPECT_EQ(standard(), "ntsc");
    EXPECT_EQ(action(), "luminance");
    EXPECT_EQ(flag(2), 0);
    EXPECT_EQ(flag(3), 0);

    // Words in any case; a word that names nothing leaves the value as it was.
    struct Case {
        int index;
        const char *value;
        std::string standard, action;
    };
    const Case cases[] = {{0, "PAL", "pal", "luminance"},         {0, "secam", "pal", "luminance"},
                          {1, "Saturation", "pal", "saturation"}, {1, "", "pal", "saturation"},
                          {1, "blacken", "pal", "blacken"},       {0, "ntsc", "ntsc", "blacken"}};
    for (const Case &c : cases) {
        const char *value = c.value;
        effect().set_param(in.instance, &value, c.index);
        EXPECT_EQ(standard(), c.standard) << c.value;
        EXPECT_EQ(action(), c.action) << c.value;
    }
    // frei0r's bools: from 0.5 up is true.
    for (double v : {1.0, 0.5, 0.49, 0.0}) {
        effect().set_param(in.instance, &v, 2);
        effect().set_param(in.instance, &v, 3);
        EXPECT_EQ(flag(2), v >= 0.5 ? 1 : 0) << v;
        EXPECT_EQ(flag(3), v >= 0.5 ? 1 : 0) << v;
    }

    EXPECT_EQ(effect().construct(0, 8), nullptr);
}

// Every colour, in eight slices at once, each through an instance of its own: the effect gives
// what the plain loops give under the same tables.
TEST_F(Frei0rEffect, EveryColourAsThePlainAndStrictLoopsGiveIt) {
    constexpr uint32_t kColours = 1u << 24, kSlices = 8, kWidth = 4096;
    constexpr uint32_t kSlice = kColours / kSlices;
    for (int standard : {VIDEO_NTSC, VIDEO_PAL}) {
        build_signal_tables(standard); // this process's, for the references
        const std::vector<Mode> modes = modes_of(standard == VIDEO_NTSC ? "ntsc" : "pal");
        std::vector<std::string> failures(kSlices);
        std::vector<std::thread> threads;
        for (uint32_t s = 0; s < kSlices; s++)
            threads.emplace_back([&, s] {
                const Bytes frame = colours(s * kSlice, kSlice);
                Instance in(kWidth, kSlice / kWidth);
                for (const Mode &m : modes) {
                    in.set(m);
                    std::string f =
                        first_difference(in.run(frame), reference(m, standard, frame), frame);
                    if (!f.empty() && failures[s].empty())
                        failures[s] = describe(m) + ": " + f;
                }
            });
        for (std::thread &t : threads)
            t.join();
        for (const std::string &f : failures)
            EXPECT_EQ(f, "");
    }
}

// A host may give one buffer as input and output.
TEST_F(Frei0rEffect, OneBufferForInputAndOutput) {
    const Bytes frame = test_frame(64 * 48, 7);
    for (const char *standard : {"ntsc", "pal"})
        for (const Mode &m : modes_of(standard)) {
            Instance in(64, 48);
            in.set(m);
            Bytes same = frame;
            effect().update(in.instance, 0, reinterpret_cast<const uint32_t *>(same.data()),
                            reinterpret_cast<uint32_t *>(same.data()));
            EXPECT_EQ(first_difference(same, in.run(frame), frame), "") << describe(m);
        }
}

// Instances of both standards on threads of their own, frame after frame: each frame comes out
// as it does from an instance alone, whatever the others do to the tables meanwhile.
TEST_F(Frei0rEffect, InstancesOfBothStandardsAtOnce) {
    constexpr unsigned kWidth = 256, kHeight = 128, kFrames = 40;
    const Bytes frame = test_frame(kWidth * kHeight, 11);
    const Mode modes[] = {{"ntsc", "luminance", false, false}, {"pal", "luminance", false, false},
                          {"ntsc", "saturation", true, false}, {"pal", "saturation", false, false},
                          {"pal", "blacken", false, true},     {"ntsc", "luminance", true, false}};
    std::vector<Bytes> alone;
    for (const Mode &m : modes) {
        Instance in(kWidth, kHeight);
        in.set(m);
        alone.push_back(in.run(frame));
    }
    std::vector<std::string> failures(std::size(modes));
    std::vector<std::thread> threads;
    for (size_t k = 0; k < std::size(modes); k++)
        threads.emplace_back([&, k] {
            Instance in(kWidth, kHeight);
            in.set(modes[k]);
            for (unsigned f = 0; f < kFrames && failures[k].empty(); f++) {
                std::string d = first_difference(in.run(frame), alone[k], frame);
                if (!d.empty())
                    failures[k] = describe(modes[k]) + ", frame " + std::to_string(f) + ": " + d;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (const std::string &f : failures)
        EXPECT_EQ(f, "");
}

// Frames through the effect and through `vesk run --in-place` on bare rgba frames, in every
// standard, action and strictness: the same bytes.
TEST_F(Frei0rEffect, FramesAsVeskRunGivesThem) {
    constexpr unsigned kWidth = 160, kHeight = 120, kFrames = 3;
    TempDir dir;
    Bytes frames;
    for (unsigned f = 0; f < kFrames; f++) {
        const Bytes one = test_frame(kWidth * kHeight, 100 + f);
        frames.insert(frames.end(), one.begin(), one.end());
    }
    write_bytes(dir / "frames.rgba", frames);
    const size_t frame_bytes = size_t(kWidth) * kHeight * 4;
    for (const char *standard : {"ntsc", "pal"})
        for (const char *action : ACTIONS)
            for (bool strict : {false, true}) {
                const Mode m{standard, action, strict, false};
                const std::string cmd = "VESK_HOME='" + (dir / "home") + "' '" + VESK_TEST_COMMAND +
                                        "' run '" + (dir / "frames.rgba") +
                                        "' -o - --raw 160x120 --pix-fmt rgba --in-place -q" +
                                        " --standard " + standard + " --action " + action +
                                        (strict ? " --strict" : "") + " >'" + (dir / "out") +
                                        "' 2>'" + (dir / "err") + "'";
                const int rc = std::system(cmd.c_str());
                const Bytes err = read_bytes(dir / "err");
                // 1: a plain run leaves some unsafe; a strict one leaves none.
                ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= (strict ? 0 : 1))
                    << describe(m) << ": " << cmd << "\n"
                    << std::string(err.begin(), err.end());
                const Bytes want = read_bytes(dir / "out");
                ASSERT_EQ(want.size(), frames.size()) << describe(m);
                Instance in(kWidth, kHeight);
                in.set(m);
                for (unsigned f = 0; f < kFrames; f++) {
                    const Bytes frame(frames.begin() + long(f * frame_bytes),
                                      frames.begin() + long((f + 1) * frame_bytes));
                    const Bytes expected(want.begin() + long(f * frame_bytes),
                                         want.begin() + long((f + 1) * frame_bytes));
                    EXPECT_EQ(first_difference(in.run(frame), expected, frame), "")
                        << describe(m) << ", frame " << f;
                }
            }
}

} // namespace
