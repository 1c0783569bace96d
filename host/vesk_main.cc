// vesk: runs the video-safety filter plug-in on image files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>

#include "host/commands.h"

using namespace vesk::host;

// The options write straight into run, check and the local flags, so these hold defaults until
// app.parse has returned and are read only after that. The chosen command's return value becomes
// the exit status.
int main(int argc, char **argv) {
    CLI::App app{"Finds the pixels of an RGB image that would be unsafe once encoded as an NTSC or "
                 "PAL video signal, and fixes them.",
                 "vesk"};
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    // Makes parsing fail when no command is given; without it such a call would fall through to
    // procedures_command at the end.
    app.require_subcommand(1);
    app.footer("Exit status: 0 success; 1 the procedure or the check reported a failure; "
               "2 bad usage or input.");

    // The transformers below replace a name by its number, which is then stored as the enum, so
    // the numbers must equal the enumerators' values. Case is ignored: "--standard PAL" becomes 1.
    const std::map<std::string, int> standards{{"ntsc", 0}, {"pal", 1}};
    const std::map<std::string, int> actions{{"luminance", 0}, {"saturation", 1}, {"blacken", 2}};

    RunConfig run;
    bool in_place = false, new_layer = false, last_values = false, interactive = false;
    CLI::App *run_cmd = app.add_subcommand(
        "run", "Fix the unsafe pixels of INPUT and write the result to OUTPUT (.png or .ora).");
    run_cmd->add_option("INPUT", run.input, "PNG image to read (RGB or RGBA)")->required();
    run_cmd
        ->add_option("-o,--output", run.output, "image to write: .png (flattened) or .ora (layers)")
        ->required();
    auto *standard_opt =
        run_cmd
            ->add_option("--standard", run.standard, "video standard: ntsc or pal (default ntsc)")
            ->transform(CLI::CheckedTransformer(standards, CLI::ignore_case).description(""))
            ->option_text("ntsc|pal");
    auto *action_opt =
        run_cmd
            ->add_option("--action", run.action,
                         "what to do with unsafe pixels: luminance, saturation or blacken "
                         "(default luminance)")
            ->transform(CLI::CheckedTransformer(actions, CLI::ignore_case).description(""))
            ->option_text("luminance|saturation|blacken");
    auto *new_layer_opt = run_cmd->add_flag(
        "--new-layer", new_layer, "write the fixed pixels into a new layer on top (default)");
    auto *in_place_opt = run_cmd->add_flag("--in-place", in_place, "change the image itself");
    // An exclusion works both ways, so the two flags together are a usage error in either order.
    new_layer_opt->excludes(in_place_opt);
    auto *last_opt = run_cmd->add_flag("--last-values", last_values,
                                       "reuse the settings stored by the last interactive run");
    auto *interactive_opt = run_cmd->add_flag("--interactive", interactive,
                                              "choose the settings in a dialog (needs DISPLAY)");
    last_opt->excludes(interactive_opt);
    // Runs that take their settings from the store or a dialog would not use these options, so a
    // mix such as "--last-values --action blacken" is refused rather than partly ignored.
    for (CLI::Option *o : {standard_opt, action_opt, new_layer_opt, in_place_opt}) {
        o->excludes(last_opt);
        o->excludes(interactive_opt);
    }
    run_cmd->add_option("--mask", run.mask, "also write the new layer alone to this PNG file");
    // PositiveNumber turns away 0, the value run_pass uses for no time limit.
    run_cmd
        ->add_option("--timeout", run.timeout_seconds,
                     "stop a non-interactive run that takes longer than SECONDS")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("SECONDS");
    // The default in the help is only text, 16384 x 16384 pixels; the value used is the one
    // RunConfig starts with, so the two must be changed together.
    run_cmd
        ->add_option("--max-pixels", run.max_pixels,
                     "refuse larger input images (default 268435456)")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    run_cmd
        ->add_option("--threads", run.threads,
                     "threads that compress the files written (default: one per processor "
                     "available)")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    run_cmd->add_flag("-q,--quiet", run.quiet, "no progress bar");
    run_cmd->add_flag("--json", run.json, "print the summary as one JSON object");

    // A config of its own, so the defaults of check do not depend on those of run, though both
    // read standards through the same map.
    CheckConfig check;
    CLI::App *check_cmd = app.add_subcommand(
        "check", "Count the unsafe pixels of INPUT. Exit status 0 when there are none, 1 when "
                 "there are some, 2 on error.");
    check_cmd->add_option("INPUT", check.input, "PNG image to read (RGB or RGBA)")->required();
    check_cmd
        ->add_option("--standard", check.standard, "video standard: ntsc or pal (default ntsc)")
        ->transform(CLI::CheckedTransformer(standards, CLI::ignore_case).description(""))
        ->option_text("ntsc|pal");
    check_cmd->add_option("--mask", check.mask,
                          "write the unsafe pixels, black on transparent, to this PNG file");
    check_cmd->add_option("--timeout", check.timeout_seconds, "give up after SECONDS")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("SECONDS");
    check_cmd->add_option("--max-pixels", check.max_pixels, "refuse larger input images")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    check_cmd
        ->add_option("--threads", check.threads,
                     "threads that compress the mask written (default: one per processor "
                     "available)")
        ->check(CLI::PositiveNumber.description(""))
        ->option_text("N");
    check_cmd->add_flag("-q,--quiet", check.quiet, "no progress bar");
    check_cmd->add_flag("--json", check.json, "print the result as one JSON object");

    bool procs_json = false;
    CLI::App *procs_cmd = app.add_subcommand(
        "procedures", "List the procedures that the installed plug-ins register.");
    procs_cmd->add_flag("--json", procs_json, "print them as JSON");

    // Runs before the parser so that a mistyped command gets a message naming the valid ones:
    // "vesk fix a.png" ends here with 2, while "vesk --help" passes on because of its dash. A new
    // subcommand must be added to this list as well, or it is refused here.
    if (argc > 1 && argv[1][0] != '-' && std::string(argv[1]) != "run" &&
        std::string(argv[1]) != "check" && std::string(argv[1]) != "procedures") {
        std::fprintf(stderr,
                     "vesk: unknown command '%s' (use run, check or procedures; see vesk --help)\n",
                     argv[1]);
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints; its own error code is dropped in favour of the 2 that
        // the footer promises for bad usage.
        app.exit(e);
        return 2;
    }

    // A subcommand converts to true when it was on the command line.
    if (*run_cmd) {
        // The new layer is on unless --in-place was given, so --new-layer merely spells out the
        // default.
        run.new_layer = !in_place;
        // The exclusions above keep both flags from being set, so the order of these tests does
        // not matter.
        run.kind = interactive   ? RunKind::Interactive
                   : last_values ? RunKind::LastValues
                                 : RunKind::NonInteractive;
        return run_command(run);
    }
    if (*check_cmd)
        return check_command(check);
    // Exactly one subcommand was required, so only procedures is left.
    return procedures_command(procs_json);
}
