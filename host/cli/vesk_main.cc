// vesk: runs the video-safety filter plug-in on image files. The options of each sub-command are
// parsed and checked once into its plan (host/steps/config.h), which the sub-command then works
// through.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "host/base/signal_cleanup.h"
#include "host/cli/commands.h"
#include "host/cli/option_checks.h"
#include "host/cli/video_command.h"
#ifdef VESK_VIDEO_WORK
#include "host/cli/video_frames.h"
#endif
#include "host/steps/command_output.h"
#include "host/steps/scan_procedure.h"
#include "hostlib/unique_fd.h"

using namespace vesk::host;
using namespace vesk::host::option_checks;

namespace {

const char *const INPUT_HELP = "PNG, TIFF or JPEG images or a video file to read (RGB or RGBA), "
                               "whatever their names say; - reads one image (with --raw, bare "
                               "frames) from standard input";
const char *const TIMEOUT_HELP = "stop the plug-in when its work (asking it what it registers "
                                 "included) takes longer than SECONDS, above 0 (exit status 2)";
const char *const TOLERANCE_HELP =
    "a picture passes when at most PERCENT of its pixels are unsafe (default 0); EBU R 103, the "
    "broadcasters' recommendation on signal tolerance, accepts excursions over up to 1 % of the "
    "picture";
const char *const FROM_HELP = "read more inputs from LIST, one path a line (- for standard "
                              "input); empty lines are skipped, and a path with a newline is "
                              "refused";
const char *const JOBS_HELP = "inputs, or a video's frames, worked on at once (default: one per "
                              "processor available)";
const char *const FRAMES_HELP = "a video's frames A to B - 1 only, counted from 0 (A: to the end, "
                                ":B from the start)";
const char *const EVENT_GAP_HELP = "a video's failing frames at most FRAMES frames apart make one "
                                   "event (default 0: each run of failing frames is one)";
const char *const START_HELP = "a video's frames from SECONDS on only (not with --frames)";
const char *const DURATION_HELP = "a video's frames within SECONDS of the start only (not with "
                                  "--frames)";
const char *const RAW_HELP = "the input (- or a file) is bare frames of this size, one after the "
                             "other (as ffmpeg -f rawvideo writes them), worked on as a video's";
const char *const PIX_FMT_HELP = "the bare frames' pixel format (default rgb24); a run writes its "
                                 "frames in the same";
const char *const RATE_HELP = "the bare frames' rate, for their times (default 25)";
const char *const JSON_HELP = "print JSON Lines, one object a line, as vesk-output.schema.json "
                              "among the docs describes them: the input's result; with many "
                              "inputs or a video, one for each input or frame, then the summary";
// One rule for run and check, one input, a batch or a video alike; the top-level help and each
// command's say it.
const char *const EXIT_STATUS_HELP =
    "Exit status, for run and check alike, of one input, a batch or a video: 0 every input or "
    "frame was done and is within --tolerance (a run is judged by what is still unsafe in its "
    "output); 1 some input or frame fails the tolerance; 2 something could not be done (bad usage "
    "or input, a plug-in that failed or was stopped, not enough memory), which wins over 1.";

// --composite-limit and --chroma-limit, kept as typed for the messages.
struct LimitOptions {
    CLI::Option *composite = nullptr, *chroma = nullptr;
    std::string composite_text = "110", chroma_text = "50";
    bool given() const { return composite->count() + chroma->count() > 0; }
};

// --raw and --pix-fmt, which give the plan's RawVideo once the parse has ended.
struct RawOptions {
    CLI::Option *size = nullptr;
    std::string size_text, pix_fmt = "rgb24";
};

// A sub-command's options as they are parsed: its plan, and the options that make their part of
// it once the parse has ended.
template <typename Config> struct ParsedCommand {
    CLI::App *cmd = nullptr;
    Config plan;
    bool batch = false; // many inputs, a list, or a run into a folder: a line each, a summary
    LimitOptions limits;
    RawOptions raw;
    CLI::Option *json = nullptr;
};

struct ParsedRun : ParsedCommand<RunConfig> {
    bool in_place = false, new_layer = false, last_values = false, interactive = false;
    std::string report; // refused: a run writes no page
    CLI::Option *report_option = nullptr;
    bool levels = false; // refused: a run fixes composite levels only
    CLI::Option *levels_option = nullptr;
};

using ParsedCheck = ParsedCommand<CheckConfig>;

struct ParsedProcedures {
    bool json = false;
    CLI::Option *json_option = nullptr;
};

// What the options that run and check share say in each.
struct SharedHelp {
    std::string timeout;
    const char *max_pixels, *threads, *json;
};

// The options that run and check share, each registered here alone, in the order help lists
// them; between them, each sub-command adds its own.

void add_inputs(CLI::App *cmd, CommandConfig &c) {
    cmd->add_option("INPUT", c.inputs, INPUT_HELP);
}

CLI::Option *add_standard_option(CLI::App *cmd, CommandConfig &c) {
    const CodeWords standards = standard_words();
    return cmd
        ->add_option("--standard", c.settings.standard,
                     "video standard: " + joined(standards, ", ", " or ") + " (default " +
                         names_of(PassSettings{}.standard).key + ")")
        ->transform(one_of(standards))
        ->option_text(joined(standards, "|", "|"));
}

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

// The limits of the work; a batch's list, tolerance and jobs; a video's range, by index
// (--frames) or by time (--start and --duration).
void add_work_options(CLI::App *cmd, CommandConfig &c, const SharedHelp &help) {
    cmd->add_option("--timeout", c.timeout_seconds, help.timeout)
        ->check(seconds)
        ->option_text("SECONDS");
    cmd->add_option("--max-pixels", c.max_pixels, help.max_pixels)
        ->check(pixel_count)
        ->option_text("N");
    cmd->add_option("--threads", c.threads, help.threads)
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    cmd->add_option("--from", c.from, FROM_HELP)->option_text("LIST");
    cmd->add_option_function<std::string>(
           "--tolerance", [&c](const std::string &text) { parse_tolerance(text, c.tolerance); },
           TOLERANCE_HELP)
        ->check(percentage)
        ->option_text("PERCENT");
    cmd->add_option("-j,--jobs", c.jobs, JOBS_HELP)->check(job_count)->option_text("N");
    auto *frames = cmd->add_option("--frames", c.frames, FRAMES_HELP)->option_text("A:B");
    auto *start = cmd->add_option("--start", c.start, START_HELP)
                      ->check(video_time(true))
                      ->option_text("SECONDS");
    auto *duration = cmd->add_option("--duration", c.duration, DURATION_HELP)
                         ->check(video_time(false))
                         ->option_text("SECONDS");
    frames->excludes(start);
    frames->excludes(duration);
    cmd->add_option("--event-gap", c.event_gap, EVENT_GAP_HELP)
        ->check(CLI::NonNegativeNumber.description(""))
        ->option_text("FRAMES");
}

void add_raw_options(CLI::App *cmd, CommandConfig &c, RawOptions &raw) {
    raw.size =
        cmd->add_option("--raw", raw.size_text, RAW_HELP)->check(raw_size)->option_text("WxH");
    cmd->add_option("--pix-fmt", raw.pix_fmt, PIX_FMT_HELP)
        ->check(CLI::IsMember({"rgb24", "rgba"}))
        ->option_text("rgb24|rgba")
        ->needs(raw.size);
    cmd->add_option("--rate", c.raw.rate, RATE_HELP)
        ->check(frame_rate)
        ->option_text("FPS")
        ->needs(raw.size);
}

CLI::Option *add_output_flags(CLI::App *cmd, CommandConfig &c, const SharedHelp &help) {
    cmd->add_flag("-q,--quiet", c.quiet, "no progress bar");
    cmd->add_flag("--failing", c.failing_only,
                  "print only the lines of inputs or frames that fail or could not be used, and "
                  "the summary");
    return cmd->add_flag("--json", c.json, help.json);
}

// How a run takes its settings: from its options, from a dialog or from the store.
void add_run_settings_options(CLI::App *cmd, ParsedRun &o) {
    const CodeWords actions = action_words();
    CLI::Option *standard = add_standard_option(cmd, o.plan);
    CLI::Option *action =
        cmd->add_option("--action", o.plan.settings.action,
                        "what to do with unsafe pixels: " + joined(actions, ", ", " or ") +
                            " (default " + names_of(PassSettings{}.action).key + ")")
            ->transform(one_of(actions))
            ->option_text(joined(actions, "|", "|"));
    CLI::Option *new_layer = cmd->add_flag(
        "--new-layer", o.new_layer, "write the fixed pixels into a new layer on top (default)");
    CLI::Option *in_place = cmd->add_flag("--in-place", o.in_place, "change the image itself");
    new_layer->excludes(in_place);
    CLI::Option *last = cmd->add_flag("--last-values", o.last_values,
                                      "reuse the settings stored by the last interactive run");
    CLI::Option *interactive = cmd->add_flag(
        "--interactive", o.interactive,
        "choose the settings in a dialog (needs DISPLAY); with many inputs, once, for all");
    last->excludes(interactive);
    cmd->add_flag("--strict", o.plan.strict,
                  "run plug_in_vesk_strict, whose fix passes the check afterwards, instead of "
                  "plug_in_vesk (with --interactive, its dialog; with --last-values, its "
                  "stored settings)");
    add_limit_options(cmd, o.limits, "needs --strict");
    for (CLI::Option *opt :
         {standard, action, new_layer, in_place, o.limits.composite, o.limits.chroma}) {
        opt->excludes(last);
        opt->excludes(interactive);
    }
}

void add_run_command(CLI::App &app, ParsedRun &o) {
    RunConfig &run = o.plan;
    CLI::App *cmd = o.cmd = app.add_subcommand(
        "run", "Fix the unsafe pixels of INPUT and write the result to OUTPUT (.png, .tif, .tiff "
               "or .ora); with many inputs, write each into the folder OUTPUT under its own name.");
    cmd->footer(EXIT_STATUS_HELP);
    add_inputs(cmd, run);
    cmd->add_option("-o,--output", run.output,
                    "image to write: .png or .tif/.tiff (flattened, 16-bit when the input is) "
                    "or .ora (layers), or a video file for a video; - writes a PNG (with --raw, "
                    "bare frames) to standard output (not a terminal, not with --json) and the "
                    "summary to stderr; with many inputs or --from, the folder that takes their "
                    "outputs")
        ->required();
    add_run_settings_options(cmd, o);
    cmd->add_option("--mask", run.mask,
                    "also write the new layer alone to this PNG file (one input only)");
    const SharedHelp help{
        std::string(TIMEOUT_HELP) + "; a dialog has none",
        "refuse larger input images (default 268435456)",
        "threads that compress the files written (default: one per processor available)",
        JSON_HELP};
    add_work_options(cmd, run, help);
    cmd->add_option("--codec", run.codec,
                    "encoder of a video output (default: lossless FFV1, RGB); any that FFmpeg "
                    "has, such as prores_ks")
        ->option_text("NAME");
    add_raw_options(cmd, run, o.raw);
    o.report_option = cmd->add_option("--report", o.report, "not taken by run: see check --report")
                          ->option_text("FILE");
    o.levels_option = cmd->add_flag("--levels", o.levels, "not taken by run: see check --levels");
    o.json = add_output_flags(cmd, run, help);
}

void add_check_command(CLI::App &app, ParsedCheck &o) {
    CheckConfig &check = o.plan;
    CLI::App *cmd = o.cmd = app.add_subcommand(
        "check", "Count the unsafe pixels of each INPUT, and judge each by --tolerance.");
    cmd->footer(EXIT_STATUS_HELP);
    add_inputs(cmd, check);
    add_standard_option(cmd, check);
    add_limit_options(cmd, o.limits,
                      "either one checks with plug_in_vesk_strict under these limits");
    cmd->add_option(
        "--mask", check.mask,
        "write the unsafe pixels, black on transparent, to this PNG file (one input only)");
    cmd->add_option("--report", check.report,
                    "also write a page to look at (.html, self-contained): the verdict, the "
                    "summary, a thumbnail of each image (of a video, of its worst frames) with "
                    "its unsafe pixels in magenta, and a plot of the unsafe share of each file "
                    "or frame against the tolerance")
        ->option_text("FILE");
    cmd->add_flag("--levels", check.levels,
                  "also judge each frame of a video by the RGB gamut (R', G', B' within -5..105 "
                  "%) and the luma range (Y' within -1..103 %) of its decoded signal, before any "
                  "conversion to RGB, each by --tolerance (images and RGB sources hold both by "
                  "construction)");
    const SharedHelp help{
        TIMEOUT_HELP, "refuse larger input images",
        "threads that compress the mask written (default: one per processor available)", JSON_HELP};
    add_work_options(cmd, check, help);
    add_raw_options(cmd, check, o.raw);
    o.json = add_output_flags(cmd, check, help);
}

void add_procedures_command(CLI::App &app, ParsedProcedures &o) {
    CLI::App *cmd = app.add_subcommand("procedures",
                                       "List the procedures that the installed plug-ins register.");
    o.json_option = cmd->add_flag("--json", o.json, "print them as JSON");
}

// What the options could not check alone, and the parts of the plan they make together.

void require_inputs(const CommandConfig &c) {
    if (c.inputs.empty() && c.from.empty())
        throw CLI::RequiredError("INPUT (or --from LIST)");
}

// The limits as typed, and the options' own words for a limit that the standard refuses.
IreLimits checked_limits(Standard standard, const LimitOptions &options) {
    const IreLimits limits{std::stod(options.composite_text), std::stod(options.chroma_text)};
    if (!limits_valid(standard, {limits.composite, IreLimits{}.chroma}))
        throw CLI::ValidationError("--composite-limit", limit_refusal(options.composite_text));
    if (!limits_valid(standard, {IreLimits{}.composite, limits.chroma}))
        throw CLI::ValidationError("--chroma-limit", limit_refusal(options.chroma_text));
    return limits;
}

// --raw describes one input, a stream or a file, whose frames must fit --max-pixels.
void apply_raw_options(CommandConfig &c, const RawOptions &raw, bool batch) {
    if (raw.size->count() == 0)
        return;
    if (batch)
        throw CLI::ValidationError("--raw", "describes one input, - (standard input) or a file "
                                            "of bare frames, not a batch");
    parse_raw_size(raw.size_text, c.raw.width, c.raw.height);
    c.raw.rgba = raw.pix_fmt == "rgba";
    const uint64_t pixels = uint64_t(c.raw.width) * c.raw.height;
    if (pixels > c.max_pixels)
        throw CLI::ValidationError("--raw", raw.size_text + " is " + std::to_string(pixels) +
                                                " pixels, more than the limit of " +
                                                std::to_string(c.max_pixels) +
                                                " (raise it with --max-pixels)");
}

// One input, or many: more than one named, a list, or (for a run) a folder to write into.
template <typename Config> void settle_inputs(ParsedCommand<Config> &o, bool folder_output) {
    Config &c = o.plan;
    o.batch = c.inputs.size() != 1 || !c.from.empty() || folder_output;
    apply_raw_options(c, o.raw, o.batch);
    if (!o.batch)
        c.input = c.inputs[0];
}

void finish_run(ParsedRun &o) {
    RunConfig &run = o.plan;
    require_inputs(run);
    if (o.report_option->count() > 0)
        throw CLI::ValidationError("--report is written by vesk check: check what the run "
                                   "wrote with vesk check OUTPUT --report " +
                                       o.report,
                                   CLI::ExitCodes::ValidationError);
    if (o.levels_option->count() > 0)
        throw CLI::ValidationError("--levels is taken by vesk check: a run fixes composite levels "
                                   "only; check what it wrote with vesk check OUTPUT --levels",
                                   CLI::ExitCodes::ValidationError);
    if (!run.strict) {
        for (CLI::Option *opt : {o.limits.composite, o.limits.chroma})
            if (opt->count() > 0)
                throw CLI::ValidationError(opt->get_name() +
                                               " needs --strict: plain runs apply the fixed "
                                               "110/50 IRE test",
                                           CLI::ExitCodes::ValidationError);
    } else {
        run.settings.limits = checked_limits(run.settings.standard, o.limits);
    }
    std::error_code ec;
    settle_inputs(o, run.output != "-" && std::filesystem::is_directory(run.output, ec));
    run.settings.new_layer = !o.in_place;
    run.kind = o.interactive   ? RunKind::Interactive
               : o.last_values ? RunKind::LastValues
                               : RunKind::NonInteractive;
}

// Either limit checks with the strict procedure.
void finish_check(ParsedCheck &o) {
    CheckConfig &check = o.plan;
    require_inputs(check);
    settle_inputs(o, false);
    if (o.limits.given()) {
        check.strict = true;
        check.settings.limits = checked_limits(check.settings.standard, o.limits);
    }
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

void describe_command(CLI::App &app) {
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.require_subcommand(1);
    // An option given twice takes its last value, as in most commands (an alias, then a
    // correction). The sub-commands made after this inherit it.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.footer(EXIT_STATUS_HELP);
    app.failure_message([](const CLI::App *a, const CLI::Error &e) {
        return "vesk: " + parse_failure(a, e) + "\nRun with --help for more information.\n";
    });
}

// A first word that is no command, and an option of no command, which CLI11 would answer by
// asking for a command.
std::optional<int> refuse_first_argument(CLI::App &app, int argc, char **argv) {
    if (argc <= 1)
        return std::nullopt;
    const std::string first = argv[1];
    if (first[0] != '-' && first != "run" && first != "check" && first != "procedures") {
        std::fprintf(stderr,
                     "vesk: unknown command '%s' (use run, check or procedures; see vesk --help)\n",
                     argv[1]);
        return 2;
    }
    if (first[0] == '-' && app.get_option_no_throw(first) == nullptr && first != "-h" &&
        first != "--help") {
        std::fprintf(stderr, "vesk: unknown option %s\nRun with --help for more information.\n",
                     argv[1]);
        return 2;
    }
    return std::nullopt;
}

// Help and the version on stdout, which must take them; any other error after CLI11's message,
// also on stdout as JSON when JSON was asked for, for a script reads stdout.
int parse_error_status(CLI::App &app, const CLI::ParseError &e, bool json) {
    const bool shown = dynamic_cast<const CLI::CallForHelp *>(&e) != nullptr ||
                       dynamic_cast<const CLI::CallForAllHelp *>(&e) != nullptr ||
                       dynamic_cast<const CLI::CallForVersion *>(&e) != nullptr;
    if (shown) {
        const int status = app.exit(e);
        std::cout.flush();
        if (!std::cout) {
            std::fprintf(stderr, "vesk: cannot write to standard output\n");
            return 2;
        }
        return status;
    }
    app.exit(e);
    if (json)
        std::fputs(json_text(error_json(nullptr, parse_failure(&app, e), 2)).c_str(), stdout);
    return 2;
}

// Descriptors left open by whoever started the command are not the plug-ins' to have.
// Under a limit of address space (ulimit -v), malloc's arenas for each thread, which take
// 64 MB of it each, are the first to run out: a few serve every thread.
void keep_to_address_space() {
    struct rlimit as {};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        ::mallopt(M_ARENA_MAX, 2);
}

void prepare_process(int argc, char **argv) {
#ifdef VESK_VIDEO_WORK
    // vesk hands over with what the loader might say going to it; from here on, errors are
    // the helper's own and go where vesk's go.
    if (const char *fd = std::getenv("VESK_STDERR_FD")) {
        const int n = std::atoi(fd);
        if (n > STDERR_FILENO && ::dup2(n, STDERR_FILENO) == STDERR_FILENO)
            ::close(n);
        ::unsetenv("VESK_STDERR_FD");
    }
#endif
    keep_to_address_space();
    vesk::close_on_exec_from(3);
    install_signal_cleanup();
    keep_command_line(argc, argv);
#ifdef VESK_VIDEO_WORK
    set_video_work({check_video_frames, run_video_frames});
#endif
}

} // namespace

int main(int argc, char **argv) {
    prepare_process(argc, argv);
    CLI::App app{"Finds the pixels of an RGB image that would be unsafe once encoded as an NTSC or "
                 "PAL video signal, and fixes them.",
                 "vesk"};
    describe_command(app);
    ParsedRun run;
    add_run_command(app, run);
    ParsedCheck check;
    add_check_command(app, check);
    ParsedProcedures procedures;
    add_procedures_command(app, procedures);
    if (const std::optional<int> refused = refuse_first_argument(app, argc, argv))
        return *refused;
    try {
        app.parse(argc, argv);
        if (*run.cmd)
            finish_run(run);
        if (*check.cmd)
            finish_check(check);
    } catch (const CLI::ParseError &e) {
        return parse_error_status(
            app, e, run.json->count() + check.json->count() + procedures.json_option->count() > 0);
    }
    if (*run.cmd)
        return run.batch ? run_batch_command(run.plan) : run_command(run.plan);
    if (*check.cmd)
        return check.batch ? check_batch_command(check.plan) : check_command(check.plan);
    return procedures_command(procedures.json);
}
