// vesk run and vesk check over many inputs: the refusals known before anything runs, then each
// input's work as the single-file form does it, up to --jobs inputs at once, a line for each in
// input order, and a summary. An input whose work fails is that input's line; the others go on,
// and the exit status is the worst input's.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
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
InputResult<Done> attempt_once(const std::string &file, Work work) {
    InputResult<Done> r;
    try {
        r.outcome.emplace(work());
    } catch (const Failure &f) {
        r.failure = f;
    } catch (const std::bad_alloc &) {
        r.failure = no_memory(file, "the work on it");
    } catch (const std::system_error &e) {
        r.failure = lack_of_memory(e.code()) ? no_memory(file, "another thread")
                                             : Failure{2, file + ": " + e.what()};
    } catch (const std::exception &e) {
        r.failure = {2, file + ": " + e.what()};
    }
    return r;
}

// The inputs' work beside one another, or alone: an input that ran out of memory beside the
// others is tried once more with none beside it. The jobs under way finish their inputs, and
// none begins another until that one is done.
class Beside {
  public:
    template <typename Work> auto shared(Work work) {
        std::unique_lock<std::mutex> hold(lock_);
        turn_.wait(hold, [this] { return !alone_; });
        running_++;
        hold.unlock();
        struct Leave {
            Beside &b;
            ~Leave() {
                std::lock_guard<std::mutex> again(b.lock_);
                b.running_--;
                b.turn_.notify_all();
            }
        } leave{*this};
        return work();
    }
    template <typename Work> auto alone(Work work) {
        std::unique_lock<std::mutex> hold(lock_);
        turn_.wait(hold, [this] { return !alone_; });
        alone_ = true;
        turn_.wait(hold, [this] { return running_ == 0; });
        hold.unlock();
        struct Leave {
            Beside &b;
            ~Leave() {
                std::lock_guard<std::mutex> again(b.lock_);
                b.alone_ = false;
                b.turn_.notify_all();
            }
        } leave{*this};
        return work();
    }

  private:
    std::mutex lock_;
    std::condition_variable turn_;
    unsigned running_ = 0;
    bool alone_ = false;
};

template <typename Done, typename Work>
InputResult<Done> attempt(Beside &beside, const std::string &file, Work work) {
    InputResult<Done> r = beside.shared([&] { return attempt_once<Done>(file, work); });
    if (!r.outcome && for_lack_of_memory(r.failure))
        r = beside.alone([&] { return attempt_once<Done>(file, work); });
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

// The summary of the inputs, reported as a batch's: a run's names its folder, and says what
// its outputs leave unsafe, 0 when none was counted.
int finish(Tally &tally, const LineWork &work, bool json, const HtmlReport *page = nullptr) {
    return tally.finish(
        [&](Summary &s) {
            s.output = work.output;
            if (work.run)
                s.still_unsafe = s.still_unsafe.value_or(0);
            report_batch(s, work, json);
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
    Tally tally(c.tolerance);
    return guarded_batch(BATCH, c.json, [&] {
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
        Beside beside;
        if (c.levels)
            report_levels_note("", levels_note(IMAGE_LEVELS), c.json);
        BatchProgress bar(!c.quiet, inputs.size());
        run_in_order<Result>(
            inputs.size(), or_all_cores(c.jobs), proc.plugin_path,
            [&](size_t i, const PluginRunner &runner) {
                CheckConfig one = each;
                one.input = inputs[i];
                return attempt<Outcome>(beside, one.input, [&] {
                    return check_input(
                        one, [&] { return proc; }, &runner, page ? &*page : nullptr);
                });
            },
            reported<Result>(bar, [&](size_t i, Result &&r) {
                // A check that could not run is an error, never a verdict.
                Outcome found = r.outcome ? std::move(*r.outcome)
                                          : failed_outcome(inputs[i], r.failure.message, 2);
                if (c.levels && r.outcome)
                    found.levels_note = levels_note(IMAGE_LEVELS);
                if (!r.outcome)
                    report_failed(found, c.json);
                else if (!c.failing_only || found.status != 0)
                    report_check_line(each, found);
                tally.add(found);
                if (page)
                    page->add(std::move(found));
            }));
        bar.finish();
        return finish(tally, line_work(c), c.json, page ? &*page : nullptr);
    });
}

int run_batch_command(const RunConfig &c) {
    Tally tally(c.tolerance);
    // The summary names the settings the runs worked with, as their lines do.
    LineWork work = line_work(c, c.settings);
    return guarded_batch(BATCH, c.json, [&] {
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
        Beside beside;

        auto run_one = [&](size_t i, const RunConfig &how, const PluginRunner *runner,
                           bool warn_of_store) {
            RunConfig one = how;
            one.input = inputs[i];
            one.output = outputs[i];
            return attempt<RunOutcome>(beside, one.input, [&] {
                return run_input(
                    one, [&] { return proc; }, runner, warn_of_store);
            });
        };
        auto report = [&](size_t i, Result &&r) {
            if (!r.outcome) {
                // A run that could not be done is an error, as a check's is.
                const Outcome failed = failed_outcome(inputs[i], r.failure.message, 2);
                report_failed(failed, c.json);
                tally.add(failed);
                return;
            }
            RunConfig one = each;
            one.input = inputs[i];
            one.output = outputs[i];
            const RunOutcome &done = *r.outcome;
            work.settings = done.used;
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
                        2);
                    report_failed(not_run, c.json);
                    tally.add(not_run);
                }
                return finish(tally, work, c.json);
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
        return finish(tally, work, c.json);
    });
}

} // namespace vesk::host
