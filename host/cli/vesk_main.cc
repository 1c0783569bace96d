// vesk: runs the video-safety filter plug-in on image files.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "host/base/signal_cleanup.h"
#include "host/cli/commands.h"
#include "host/cli/video_command.h"
#ifdef VESK_VIDEO_WORK
#include "host/cli/video_frames.h"
#endif
#include "hostlib/unique_fd.h"
#include "plugin-strict/vesk_strict_procedure.h"
#include "plugin/vesk_procedure.h"

using namespace vesk::host;

namespace {

// Validators name the value and what is allowed; CLI11 puts the option's name in front.

using CodeWords = std::vector<std::pair<std::string, int>>;

// The words that stand for the procedure's codes 0 to count - 1, as its contract names them.
CodeWords code_words(const ScanCodeNames *(*names)(int32_t), int32_t count) {
    CodeWords words;
    for (int32_t code = 0; code < count; code++)
        words.emplace_back(names(code)->key, code);
    return words;
}

// "a, b or c" with ", " and " or ", "a|b|c" with "|" twice.
std::string joined(const CodeWords &words, const char *between, const char *before_last) {
    std::string text;
    for (size_t i = 0; i < words.size(); i++)
        text += (i == 0 ? "" : i + 1 == words.size() ? before_last : between) + words[i].first;
    return text;
}

// A name from names, in any case, turned into its number.
CLI::Validator one_of(CodeWords names) {
    std::string list;
    for (const auto &n : names)
        list += (list.empty() ? "" : ", ") + n.first;
    return CLI::Validator(
        [names, list](std::string &value) -> std::string {
            std::string key = value;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            for (const auto &n : names)
                if (n.first == key) {
                    value = std::to_string(n.second);
                    return "";
                }
            return "'" + value + "' is not one of " + list;
        },
        "", "one of");
}

constexpr double MAX_TIMEOUT_SECONDS = 2e6; // what the run's millisecond clock can hold

const CLI::Validator seconds(
    [](std::string &value) -> std::string {
        double v = 0;
        const char *end = value.data() + value.size();
        auto [stop, ec] = std::from_chars(value.data(), end, v);
        if (ec == std::errc() && stop == end && std::isfinite(v) && v > 0 &&
            v <= MAX_TIMEOUT_SECONDS)
            return "";
        return "'" + value + "' is not a number of seconds above 0 and at most 2000000";
    },
    "", "seconds");

const CLI::Validator pixel_count(
    [](std::string &value) -> std::string {
        uint64_t v = 0;
        const char *end = value.data() + value.size();
        auto [stop, ec] = std::from_chars(value.data(), end, v);
        if (ec == std::errc() && stop == end && v > 0)
            return "";
        return "'" + value + "' is not a whole number of pixels from 1 to " +
               std::to_string(UINT64_MAX);
    },
    "", "pixel count");

const CLI::Validator percentage(
    [](std::string &value) -> std::string {
        double v = 0;
        const char *end = value.data() + value.size();
        auto [stop, ec] = std::from_chars(value.data(), end, v);
        if (ec == std::errc() && stop == end && std::isfinite(v) && v >= 0 && v <= 100)
            return "";
        return "'" + value + "' is not a percentage from 0 to 100";
    },
    "", "percentage");

// A time in a video: from 0 for a start, above 0 for a duration.
CLI::Validator video_time(bool zero_too) {
    return CLI::Validator(
        [zero_too](std::string &value) -> std::string {
            double v = 0;
            const char *end = value.data() + value.size();
            auto [stop, ec] = std::from_chars(value.data(), end, v);
            if (ec == std::errc() && stop == end && std::isfinite(v) && (zero_too ? v >= 0 : v > 0))
                return "";
            return "'" + value + "' is not a number of seconds " +
                   (zero_too ? "from 0" : "above 0");
        },
        "", "seconds");
}

// The limits take any number that some standard accepts; the standard's pedestal is checked
// once the standard is known.
const char *const LIMIT_RANGE = "above the pedestal (NTSC 7.5, PAL 0) and at most 200 IRE";

std::string limit_refusal(const std::string &value) {
    return "'" + value + "' is not " + LIMIT_RANGE;
}

const CLI::Validator ire_limit(
    [](std::string &value) -> std::string {
        double v = 0;
        const char *end = value.data() + value.size();
        auto [stop, ec] = std::from_chars(value.data(), end, v);
        if (ec == std::errc() && stop == end && strict_limits_valid(STANDARD_PAL, v, v))
            return "";
        return limit_refusal(value);
    },
    "", "IRE");

// The options' own words for a limit that the standard refuses.
void check_limits(int32_t standard, const IreLimits &limits, const std::string &composite_text,
                  const std::string &chroma_text) {
    if (!strict_limits_valid(standard, limits.composite, STRICT_DEFAULT_CHROMA_IRE))
        throw CLI::ValidationError("--composite-limit", limit_refusal(composite_text));
    if (!strict_limits_valid(standard, STRICT_DEFAULT_COMPOSITE_IRE, limits.chroma))
        throw CLI::ValidationError("--chroma-limit", limit_refusal(chroma_text));
}

struct LimitOptions {
    CLI::Option *composite, *chroma;
    std::string composite_text = "110", chroma_text = "50";
    bool given() const { return composite->count() + chroma->count() > 0; }
};

// --composite-limit and --chroma-limit, kept as typed for the messages.
void add_limit_options(CLI::App *cmd, LimitOptions &options, const char *what) {
    options.composite = cmd->add_option("--composite-limit", options.composite_text,
                                        std::string("composite peak limit in IRE, ") + LIMIT_RANGE +
                                            " (default 110); " + what)
                            ->check(ire_limit)
                            ->option_text("IRE");
    options.chroma = cmd->add_option("--chroma-limit", options.chroma_text,
                                     std::string("chroma amplitude limit in IRE, ") + LIMIT_RANGE +
                                         " (default 50); " + what)
                         ->check(ire_limit)
                         ->option_text("IRE");
}

IreLimits limits_of(const LimitOptions &options) {
    return {std::stod(options.composite_text), std::stod(options.chroma_text)};
}

constexpr unsigned MAX_JOBS = 1024;
constexpr uint32_t MAX_RAW_SIDE = 65535;

const CLI::Validator job_count(
    [](std::string &value) -> std::string {
        unsigned v = 0;
        const char *end = value.data() + value.size();
        auto [stop, ec] = std::from_chars(value.data(), end, v);
        if (ec == std::errc() && stop == end && v >= 1 && v <= MAX_JOBS)
            return "";
        return "'" + value + "' is not a number of jobs from 1 to " + std::to_string(MAX_JOBS);
    },
    "", "jobs");

const char *const TOLERANCE_HELP =
    "a picture passes when at most PERCENT of its pixels are unsafe (default 0); EBU R 103, the "
    "broadcasters' recommendation on signal tolerance, accepts excursions over up to 1 % of the "
    "picture";
const char *const FROM_HELP = "read more inputs from LIST, one path a line (- for standard "
                              "input); empty lines are skipped, and a path with a newline is "
                              "refused";
const char *const INPUT_HELP = "PNG, TIFF or JPEG images or a video file to read (RGB or RGBA), "
                               "whatever their names say; - reads one image (with --raw, bare "
                               "frames) from standard input";
const char *const FRAMES_HELP = "a video's frames A to B - 1 only, counted from 0 (A: to the end, "
                                ":B from the start)";
const char *const START_HELP = "a video's frames from SECONDS on only (not with --frames)";
const char *const DURATION_HELP = "a video's frames within SECONDS of the start only (not with "
                                  "--frames)";
const char *const JOBS_HELP = "inputs, or a video's frames, worked on at once (default: one per "
                              "processor available)";

// --frames, or --start and --duration: a video's range by index or by time.
template <typename Config> void add_range_options(CLI::App *cmd, Config &config) {
    auto *frames = cmd->add_option("--frames", config.frames, FRAMES_HELP)->option_text("A:B");
    auto *start = cmd->add_option("--start", config.start, START_HELP)
                      ->check(video_time(true))
                      ->option_text("SECONDS");
    auto *duration = cmd->add_option("--duration", config.duration, DURATION_HELP)
                         ->check(video_time(false))
                         ->option_text("SECONDS");
    frames->excludes(start);
    frames->excludes(duration);
}

// Many inputs, or a list of them: each input gets a line of its own, then a summary.
template <typename Config> void add_batch_options(CLI::App *cmd, Config &config) {
    cmd->add_option("--from", config.from, FROM_HELP)->option_text("LIST");
    cmd->add_option("--tolerance", config.tolerance, TOLERANCE_HELP)
        ->check(percentage)
        ->option_text("PERCENT");
    cmd->add_option("--jobs", config.jobs, JOBS_HELP)->check(job_count)->option_text("N");
}

// "WxH": whole numbers of pixels from 1, each within what a frame's size can hold.
bool parse_raw_size(const std::string &text, uint32_t &width, uint32_t &height) {
    const size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    const char *end = text.data() + text.size();
    auto [w_end, w_ec] = std::from_chars(text.data(), text.data() + x, width);
    auto [h_end, h_ec] = std::from_chars(text.data() + x + 1, end, height);
    return w_ec == std::errc() && w_end == text.data() + x && h_ec == std::errc() && h_end == end &&
           width > 0 && height > 0 && width <= MAX_RAW_SIDE && height <= MAX_RAW_SIDE;
}

const CLI::Validator raw_size(
    [](std::string &value) -> std::string {
        uint32_t w = 0, h = 0;
        if (parse_raw_size(value, w, h))
            return "";
        return "'" + value + "' is not a frame size WIDTHxHEIGHT, such as 1920x1080 (each from 1 " +
               "to " + std::to_string(MAX_RAW_SIDE) + ")";
    },
    "", "frame size");

// A number of frames a second, or a fraction of two ("30000/1001").
const CLI::Validator frame_rate(
    [](std::string &value) -> std::string {
        const size_t slash = value.find('/');
        const char *end = value.data() + value.size();
        double num = 0;
        uint32_t den = 1;
        auto [num_end, num_ec] =
            std::from_chars(value.data(), slash == std::string::npos ? end : value.data() + slash,
                            num, std::chars_format::fixed);
        bool ok = num_ec == std::errc() && std::isfinite(num) && num > 0 && num <= 1e6 &&
                  num_end == (slash == std::string::npos ? end : value.data() + slash);
        if (ok && slash != std::string::npos) {
            auto [den_end, den_ec] = std::from_chars(value.data() + slash + 1, end, den);
            ok = den_ec == std::errc() && den_end == end && den > 0 && num == std::floor(num);
        }
        if (ok)
            return "";
        return "'" + value + "' is not a frame rate above 0, such as 25, 29.97 or 30000/1001";
    },
    "", "frame rate");

const char *const RAW_HELP = "the input (- or a file) is bare frames of this size, one after the "
                             "other (as ffmpeg -f rawvideo writes them), worked on as a video's";
const char *const PIX_FMT_HELP = "the bare frames' pixel format (default rgb24); a run writes its "
                                 "frames in the same";
const char *const RATE_HELP = "the bare frames' rate, for their times (default 25)";

struct RawOptions {
    CLI::Option *size = nullptr;
    std::string size_text, pix_fmt = "rgb24";
};

template <typename Config> void add_raw_options(CLI::App *cmd, Config &config, RawOptions &raw) {
    raw.size =
        cmd->add_option("--raw", raw.size_text, RAW_HELP)->check(raw_size)->option_text("WxH");
    cmd->add_option("--pix-fmt", raw.pix_fmt, PIX_FMT_HELP)
        ->check(CLI::IsMember({"rgb24", "rgba"}))
        ->option_text("rgb24|rgba")
        ->needs(raw.size);
    cmd->add_option("--rate", config.raw.rate, RATE_HELP)
        ->check(frame_rate)
        ->option_text("FPS")
        ->needs(raw.size);
}

// --raw describes one input, a stream or a file, whose frames must fit --max-pixels.
template <typename Config>
void apply_raw_options(Config &config, const RawOptions &raw, bool single) {
    if (raw.size->count() == 0)
        return;
    if (!single || config.inputs.size() != 1 || !config.from.empty())
        throw CLI::ValidationError("--raw", "describes one input, - (standard input) or a file "
                                            "of bare frames, not a batch");
    parse_raw_size(raw.size_text, config.raw.width, config.raw.height);
    config.raw.rgba = raw.pix_fmt == "rgba";
    const uint64_t pixels = uint64_t(config.raw.width) * config.raw.height;
    if (pixels > config.max_pixels)
        throw CLI::ValidationError("--raw", raw.size_text + " is " + std::to_string(pixels) +
                                                " pixels, more than the limit of " +
                                                std::to_string(config.max_pixels) +
                                                " (raise it with --max-pixels)");
}

// Parse errors as the command's other errors read: "vesk: " and one line.
std::string parse_failure(const CLI::App *app, const CLI::Error &e) {
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        what.clear();
        for (const std::string &arg : app->remaining(true))
            what +=
                (what.empty() ? "" : "; ") +
                ((arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") +
                 arg);
        if (what.empty())
            what = e.what();
    }
    return what;
}

} // namespace

int main(int argc, char **argv) {
    // Descriptors left open by whoever started the command are not the plug-ins' to have.
    vesk::close_on_exec_from(3);
    install_signal_cleanup();
    keep_command_line(argc, argv);
#ifdef VESK_VIDEO_WORK
    set_video_work({check_video_frames, run_video_frames});
#endif
    CLI::App app{"Finds the pixels of an RGB image that would be unsafe once encoded as an NTSC or "
                 "PAL video signal, and fixes them.",
                 "vesk"};
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 success; 1 the procedure or the check reported a failure; 2 bad "
        "usage or input, not enough memory, or a plug-in stopped by --timeout. With many inputs, "
        "the worst of theirs.");

    const CodeWords standards = code_words(standard_names, N_STANDARDS);
    const CodeWords actions = code_words(action_names, N_ACTIONS);
    const std::string standard_help = "video standard: " + joined(standards, ", ", " or ") +
                                      " (default " + standard_names(RunConfig{}.standard)->key +
                                      ")";
    const char *timeout_help = "stop the plug-in when its work (asking it what it registers "
                               "included) takes longer than SECONDS, above 0 (exit status 2)";

    RunConfig run;
    bool in_place = false, new_layer = false, last_values = false, interactive = false;
    CLI::App *run_cmd = app.add_subcommand(
        "run", "Fix the unsafe pixels of INPUT and write the result to OUTPUT (.png, .tif, .tiff "
               "or .ora); with many inputs, write each into the folder OUTPUT under its own name.");
    run_cmd->add_option("INPUT", run.inputs, INPUT_HELP);
    run_cmd
        ->add_option("-o,--output", run.output,
                     "image to write: .png or .tif/.tiff (flattened, 16-bit when the input is) "
                     "or .ora (layers), or a video file for a video; - writes a PNG (with --raw, "
                     "bare frames) to standard output (not a terminal, not with --json) and the "
                     "summary to stderr; with many inputs or --from, the folder that takes their "
                     "outputs")
        ->required();
    auto *standard_opt = run_cmd->add_option("--standard", run.standard, standard_help)
                             ->transform(one_of(standards))
                             ->option_text(joined(standards, "|", "|"));
    auto *action_opt =
        run_cmd
            ->add_option("--action", run.action,
                         "what to do with unsafe pixels: " + joined(actions, ", ", " or ") +
                             " (default " + action_names(RunConfig{}.action)->key + ")")
            ->transform(one_of(actions))
            ->option_text(joined(actions, "|", "|"));
    auto *new_layer_opt = run_cmd->add_flag(
        "--new-layer", new_layer, "write the fixed pixels into a new layer on top (default)");
    auto *in_place_opt = run_cmd->add_flag("--in-place", in_place, "change the image itself");
    new_layer_opt->excludes(in_place_opt);
    auto *last_opt = run_cmd->add_flag("--last-values", last_values,
                                       "reuse the settings stored by the last interactive run");
    auto *interactive_opt = run_cmd->add_flag(
        "--interactive", interactive,
        "choose the settings in a dialog (needs DISPLAY); with many inputs, once, for all");
    last_opt->excludes(interactive_opt);
    run_cmd->add_flag("--strict", run.strict,
                      "run plug_in_vesk_strict, whose fix passes the check afterwards, instead of "
                      "plug_in_vesk (with --interactive, its dialog; with --last-values, its "
                      "stored settings)");
    LimitOptions run_limits;
    add_limit_options(run_cmd, run_limits, "needs --strict");
    for (CLI::Option *o : {standard_opt, action_opt, new_layer_opt, in_place_opt,
                           run_limits.composite, run_limits.chroma}) {
        o->excludes(last_opt);
        o->excludes(interactive_opt);
    }
    run_cmd->add_option("--mask", run.mask,
                        "also write the new layer alone to this PNG file (one input only)");
    run_cmd
        ->add_option("--timeout", run.timeout_seconds,
                     std::string(timeout_help) + "; a dialog has none")
        ->check(seconds)
        ->option_text("SECONDS");
    run_cmd
        ->add_option("--max-pixels", run.max_pixels,
                     "refuse larger input images (default 268435456)")
        ->check(pixel_count)
        ->option_text("N");
    run_cmd
        ->add_option("--threads", run.threads,
                     "threads that compress the files written (default: one per processor "
                     "available)")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    add_batch_options(run_cmd, run);
    add_range_options(run_cmd, run);
    run_cmd
        ->add_option("--codec", run.codec,
                     "encoder of a video output (default: lossless FFV1, RGB); any that FFmpeg "
                     "has, such as prores_ks")
        ->option_text("NAME");
    RawOptions run_raw;
    add_raw_options(run_cmd, run, run_raw);
    std::string run_report;
    auto *run_report_opt =
        run_cmd->add_option("--report", run_report, "not taken by run: see check --report")
            ->option_text("FILE");
    run_cmd->add_flag("-q,--quiet", run.quiet, "no progress bar");
    auto *run_json = run_cmd->add_flag(
        "--json", run.json,
        "print the summary as one JSON object; with many inputs, one per input, then the summary");

    CheckConfig check;
    CLI::App *check_cmd = app.add_subcommand(
        "check", "Count the unsafe pixels of each INPUT. Exit status 0 when every input passes "
                 "(see --tolerance), 1 when some fail, 2 when some cannot be checked.");
    check_cmd->add_option("INPUT", check.inputs, INPUT_HELP);
    check_cmd->add_option("--standard", check.standard, standard_help)
        ->transform(one_of(standards))
        ->option_text(joined(standards, "|", "|"));
    LimitOptions check_limit_opts;
    add_limit_options(check_cmd, check_limit_opts,
                      "either one checks with plug_in_vesk_strict under these limits");
    check_cmd->add_option(
        "--mask", check.mask,
        "write the unsafe pixels, black on transparent, to this PNG file (one input only)");
    check_cmd
        ->add_option("--report", check.report,
                     "also write a page to look at (.html, self-contained): the verdict, the "
                     "summary, a thumbnail of each image (of a video, of its worst frames) with "
                     "its unsafe pixels in magenta, and a plot of the unsafe share of each file "
                     "or frame against the tolerance")
        ->option_text("FILE");
    check_cmd->add_option("--timeout", check.timeout_seconds, timeout_help)
        ->check(seconds)
        ->option_text("SECONDS");
    check_cmd->add_option("--max-pixels", check.max_pixels, "refuse larger input images")
        ->check(pixel_count)
        ->option_text("N");
    check_cmd
        ->add_option("--threads", check.threads,
                     "threads that compress the mask written (default: one per processor "
                     "available)")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    add_batch_options(check_cmd, check);
    add_range_options(check_cmd, check);
    RawOptions check_raw;
    add_raw_options(check_cmd, check, check_raw);
    check_cmd->add_flag("-q,--quiet", check.quiet, "no progress bar");
    auto *check_json = check_cmd->add_flag(
        "--json", check.json,
        "print the result as one JSON object; with many inputs, one per input, then the summary");

    bool procs_json = false;
    CLI::App *procs_cmd = app.add_subcommand(
        "procedures", "List the procedures that the installed plug-ins register.");
    auto *procs_json_opt = procs_cmd->add_flag("--json", procs_json, "print them as JSON");

    if (argc > 1 && argv[1][0] != '-' && std::string(argv[1]) != "run" &&
        std::string(argv[1]) != "check" && std::string(argv[1]) != "procedures") {
        std::fprintf(stderr,
                     "vesk: unknown command '%s' (use run, check or procedures; see vesk --help)\n",
                     argv[1]);
        return 2;
    }
    // CLI11 would ask for a command first.
    if (argc > 1 && argv[1][0] == '-' && app.get_option_no_throw(argv[1]) == nullptr &&
        std::string(argv[1]) != "-h" && std::string(argv[1]) != "--help") {
        std::fprintf(stderr, "vesk: unknown option %s\nRun with --help for more information.\n",
                     argv[1]);
        return 2;
    }
    app.failure_message([](const CLI::App *a, const CLI::Error &e) {
        return "vesk: " + parse_failure(a, e) + "\nRun with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
        if ((*run_cmd && run.inputs.empty() && run.from.empty()) ||
            (*check_cmd && check.inputs.empty() && check.from.empty()))
            throw CLI::RequiredError("INPUT (or --from LIST)");
        if (*run_cmd && run_report_opt->count() > 0)
            throw CLI::ValidationError("--report is written by vesk check: check what the run "
                                       "wrote with vesk check OUTPUT --report " +
                                           run_report,
                                       CLI::ExitCodes::ValidationError);
        if (*run_cmd && !run.strict) {
            for (CLI::Option *o : {run_limits.composite, run_limits.chroma})
                if (o->count() > 0)
                    throw CLI::ValidationError(o->get_name() +
                                                   " needs --strict: plain runs apply the fixed "
                                                   "110/50 IRE test",
                                               CLI::ExitCodes::ValidationError);
        }
        if (*run_cmd && run.strict) {
            run.limits = limits_of(run_limits);
            check_limits(run.standard, run.limits, run_limits.composite_text,
                         run_limits.chroma_text);
        }
        std::error_code ec;
        if (*run_cmd)
            apply_raw_options(run, run_raw,
                              run.output == "-" || !std::filesystem::is_directory(run.output, ec));
        if (*check_cmd)
            apply_raw_options(check, check_raw, true);
        if (*check_cmd && check_limit_opts.given()) {
            check.strict = true;
            check.limits = limits_of(check_limit_opts);
            check_limits(check.standard, check.limits, check_limit_opts.composite_text,
                         check_limit_opts.chroma_text);
        }
    } catch (const CLI::ParseError &e) {
        const bool shown = dynamic_cast<const CLI::CallForHelp *>(&e) != nullptr ||
                           dynamic_cast<const CLI::CallForAllHelp *>(&e) != nullptr ||
                           dynamic_cast<const CLI::CallForVersion *>(&e) != nullptr;
        if (shown) {
            int status = app.exit(e);
            std::cout.flush();
            if (!std::cout) {
                std::fprintf(stderr, "vesk: cannot write to standard output\n");
                return 2;
            }
            return status;
        }
        app.exit(e);
        // Asked for JSON, a script reads stdout: the error goes there too.
        if (run_json->count() + check_json->count() + procs_json_opt->count() > 0) {
            nlohmann::json j = {{"error", parse_failure(&app, e)}, {"status", 2}};
            std::printf("%s\n",
                        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        }
        return 2;
    }

    if (*run_cmd) {
        run.new_layer = !in_place;
        run.kind = interactive   ? RunKind::Interactive
                   : last_values ? RunKind::LastValues
                                 : RunKind::NonInteractive;
        std::error_code ec;
        if (run.inputs.size() != 1 || !run.from.empty() ||
            (run.output != "-" && std::filesystem::is_directory(run.output, ec)))
            return run_batch_command(run);
        run.input = run.inputs[0];
        return run_command(run);
    }
    if (*check_cmd) {
        if (check.inputs.size() != 1 || !check.from.empty())
            return check_batch_command(check);
        check.input = check.inputs[0];
        return check_command(check);
    }
    return procedures_command(procs_json);
}
