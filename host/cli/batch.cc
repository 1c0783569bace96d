// vesk run and vesk check over many inputs: the refusals known before anything runs, then each
// input's work as the single-file form does it, up to --jobs inputs at once, a line for each in
// input order, and a summary. An input whose work fails is that input's line; the others go on,
// and the exit status is the worst input's.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/base/cores.h"
#include "host/cli/batch_progress.h"
#include "host/cli/commands.h"
#include "host/cli/input_list.h"
#include "host/cli/tally.h"
#include "host/cli/video_command.h"
#include "host/plugins/ordered_jobs.h"
#include "host/report/command_report.h"
#include "host/report/html_report.h"
#include "host/steps/command_output.h"
#include "host/steps/preflight.h"
#include "host/steps/procedure_lookup.h"
#include "host/steps/scan_procedure.h"

namespace vesk::host {

namespace {

namespace fs = std::filesystem;

const char *const BATCH = "the batch"; // names the work in a message of lack of memory

template <typename Done> struct InputResult {
    std::optional<Done> outcome;
    Failure failure{0, ""};
};

// One input's work; whatever stops it is that input's failure, never the batch's.
template <typename Done, typename Work>
InputResult<Done> attempt(const std::string &file, Work work) {
    InputResult<Done> r;
    try {
        r.outcome.emplace(work());
    } catch (const Failure &f) {
        r.failure = f;
    } catch (const std::bad_alloc &) {
        r.failure = no_memory(file, "the work on it");
    } catch (const std::exception &e) {
        r.failure = {2, file + ": " + e.what()};
    }
    return r;
}

// The jobs share the processors that compress the files written.
unsigned write_threads(unsigned threads, unsigned jobs) {
    return threads != 0 ? threads : cores_per_job(jobs);
}

void refuse_mask(const std::string &mask) {
    if (!mask.empty())
        throw Failure{2, "--mask " + mask + ": a mask file takes one input, not a batch"};
}

// The output of each input: the folder, then the input's file name. Refuses two inputs of one
// name, and an output that is any input.
std::vector<std::string> batch_outputs(const std::vector<std::string> &inputs,
                                       const std::string &folder) {
    std::error_code ec;
    const fs::file_status kind = fs::status(folder, ec);
    if (!fs::is_directory(kind))
        throw Failure{2, folder +
                             (kind.type() == fs::file_type::not_found ? ": no such folder"
                              : kind.type() == fs::file_type::none    ? ": " + ec.message()
                                                                      : ": not a folder") +
                             " (with many inputs, -o names the folder that takes their outputs)"};
    std::map<std::pair<dev_t, ino_t>, std::string> input_files;
    struct stat st;
    for (const std::string &in : inputs)
        if (::stat(in.c_str(), &st) == 0)
            input_files.emplace(std::make_pair(st.st_dev, st.st_ino), in);
    std::map<std::string, std::string> names; // each file name, and the input that has it
    std::vector<std::string> outputs;
    for (const std::string &in : inputs) {
        const std::string name = fs::path(in).filename().string();
        if (name.empty() || name == "." || name == "..")
            throw Failure{2, in + ": names no file"};
        outputs.push_back((fs::path(folder) / name).string());
        auto [first, fresh] = names.emplace(name, in);
        if (!fresh)
            throw Failure{2, first->second + " and " + in + " have the same name: both would be " +
                                 "written to " + outputs.back()};
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        check_image_output(outputs[i], inputs[i]);
        auto overwritten = ::stat(outputs[i].c_str(), &st) == 0
                               ? input_files.find(std::make_pair(st.st_dev, st.st_ino))
                               : input_files.end();
        if (overwritten != input_files.end())
            throw Failure{2, outputs[i] + ": the output would overwrite the input " +
                                 overwritten->second};
    }
    return outputs;
}

// The summary of the inputs, reported as a batch's; a run's says what its outputs leave unsafe,
// 0 when none was counted.
int finish(Tally &tally, bool json, const HtmlReport *page = nullptr, bool run = false) {
    return tally.finish(
        [json, run](Summary &s) {
            if (run)
                s.still_unsafe = s.still_unsafe.value_or(0);
            report_batch(s, json);
        },
        page);
}

// The bar and the lines share the terminal: each line goes where the bar was.
template <typename Result, typename Report>
std::function<void(size_t, Result &&)> reported(BatchProgress &bar, Report report) {
    const bool same_terminal = ::isatty(1) != 0;
    return [&bar, report, same_terminal](size_t i, Result &&r) {
        if (same_terminal)
            bar.clear();
        report(i, std::move(r));
        bar.advance();
    };
}

// A copy of c for each input's work: no list, no bar of its own.
template <typename Config> Config for_each_input(const Config &c) {
    Config each = c;
    each.inputs.clear();
    each.from.clear();
    each.quiet = true;
    return each;
}

} // namespace

int check_batch_command(const CheckConfig &c) {
    Tally tally;
    return guarded(BATCH, c.json, [&] {
        refuse_mask(c.mask);
        const std::vector<std::string> inputs = batch_inputs(c.inputs, c.from);
        refuse_videos_in_batch(inputs, c.frames, "", c.start, c.duration);
        std::optional<HtmlReport> page;
        if (!c.report.empty()) {
            std::vector<std::string> read = inputs;
            if (!c.from.empty())
                read.push_back(c.from);
            check_report_output(c.report, read);
            page.emplace(report_setup(c, ReportKind::Batch));
        }
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        const CheckConfig each = for_each_input(c);
        using Result = InputResult<Outcome>;
        BatchProgress bar(!c.quiet, inputs.size());
        run_in_order<Result>(
            inputs.size(), or_all_cores(c.jobs), proc.plugin_path,
            [&](size_t i, const PluginRunner &runner) {
                CheckConfig one = each;
                one.input = inputs[i];
                return attempt<Outcome>(one.input, [&] {
                    return check_input(
                        one, [&] { return proc; }, &runner, page ? &*page : nullptr);
                });
            },
            reported<Result>(bar, [&](size_t i, Result &&r) {
                // A check that could not run is an error, never a verdict.
                Outcome found = r.outcome ? std::move(*r.outcome)
                                          : failed_outcome(inputs[i], r.failure.message, 2);
                if (!r.outcome)
                    report_failed(found, c.json);
                else if (!c.failing_only || found.status != 0)
                    report_check_line(each, found);
                tally.add(found);
                if (page)
                    page->add(std::move(found));
            }));
        bar.finish();
        return finish(tally, c.json, page ? &*page : nullptr);
    });
}

int run_batch_command(const RunConfig &c) {
    Tally tally;
    return guarded(BATCH, c.json, [&] {
        refuse_mask(c.mask);
        const std::vector<std::string> inputs = batch_inputs(c.inputs, c.from);
        refuse_videos_in_batch(inputs, c.frames, c.codec, c.start, c.duration);
        const std::vector<std::string> outputs = batch_outputs(inputs, c.output);
        if (c.kind == RunKind::Interactive)
            check_display();
        ProcedureQuery query(procedure_name(c.strict), c.timeout_seconds);
        const Procedure proc = query.get();
        const unsigned jobs = or_all_cores(c.jobs);
        RunConfig each = for_each_input(c);
        each.threads = write_threads(c.threads, jobs);
        using Result = InputResult<RunOutcome>;

        auto run_one = [&](size_t i, const RunConfig &how, const PluginRunner *runner,
                           bool warn_of_store) {
            RunConfig one = how;
            one.input = inputs[i];
            one.output = outputs[i];
            return attempt<RunOutcome>(one.input, [&] {
                return run_input(
                    one, [&] { return proc; }, runner, warn_of_store);
            });
        };
        auto report = [&](size_t i, Result &&r) {
            if (!r.outcome) {
                const Outcome failed =
                    failed_outcome(inputs[i], r.failure.message, r.failure.status);
                report_failed(failed, c.json);
                tally.add(failed);
                return;
            }
            RunConfig one = each;
            one.input = inputs[i];
            one.output = outputs[i];
            const RunOutcome &done = *r.outcome;
            const Outcome outcome = run_outcome(one.input, done.counts, c.tolerance);
            if (!c.failing_only || pass_of(outcome, c.tolerance) != true)
                report_run_line({one, done.used, done.layer}, outcome);
            tally.add(outcome);
        };

        size_t first = 0;
        if (c.kind == RunKind::Interactive) {
            // One dialog, on the first input that can be used; the rest take its settings.
            RunConfig dialog = each;
            dialog.quiet = c.quiet;
            int status = 2;
            for (; first < inputs.size() && status == 2; first++) {
                Result r = run_one(first, dialog, nullptr, true);
                status = r.outcome ? 0 : r.failure.status;
                report(first, std::move(r));
            }
            if (status != 0) {
                for (size_t i = first; i < inputs.size(); i++) {
                    const Outcome not_run = failed_outcome(
                        inputs[i],
                        "not run: the dialog's run on " + inputs[first - 1] + " did not succeed",
                        1);
                    report_failed(not_run, c.json);
                    tally.add(not_run);
                }
                return finish(tally, c.json, nullptr, true);
            }
            each.kind = RunKind::LastValues;
        }

        BatchProgress bar(!c.quiet, inputs.size() - first);
        run_in_order<Result>(
            inputs.size() - first, jobs, proc.plugin_path,
            [&](size_t k, const PluginRunner &runner) {
                return run_one(first + k, each, &runner, k == 0 && first == 0);
            },
            reported<Result>(bar, [&](size_t k, Result &&r) { report(first + k, std::move(r)); }));
        bar.finish();
        return finish(tally, c.json, nullptr, true);
    });
}

} // namespace vesk::host
