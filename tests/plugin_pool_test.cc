// Plug-in processes kept across runs, alone and in a pool: the same results as a process per
// run, one call of the run entry per run, a fault that ends only its own run, results in the
// order of the jobs, and no process left behind however the pool ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/base/cores.h"
#include "host/base/signal_cleanup.h"
#include "host/plugins/plugin_pool.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/host.h"
#include "plugin/vesk.h"
#include "tests/host_fixture.h"
#include "tests/process_probe.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace {

using namespace vesk::host;
using vesk::protocol::Value;

const std::string kPlugin = VESK_TEST_PLUGIN;
const std::string kProbe = VESK_TEST_PROBE_PLUGIN;
const std::string kFaulty = VESK_TEST_FAULTY_PLUGIN;

// Colours safe and unsafe in both standards, repeated over the image.
std::vector<uint8_t> test_pixels(uint32_t w, uint32_t h, int bpp) {
    static const uint8_t colours[][4] = {{10, 20, 30, 255}, {255, 0, 0, 200},   {255, 255, 0, 0},
                                         {0, 0, 255, 255},  {128, 128, 128, 9}, {0, 255, 255, 77}};
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; i++)
        px.insert(px.end(), colours[i % 6], colours[i % 6] + bpp);
    return px;
}

// A w x h image of one layer (RGB, or RGBA for bpp 4).
void make_image(HostImage &f, uint32_t w, uint32_t h, int bpp = 3) {
    make_host_image(f, w, h, bpp == 4 ? RGBA_IMAGE : RGB_IMAGE, test_pixels(w, h, bpp));
}

// What a run left: the status (or the error) and every layer of the image, top first.
std::string outcome(HostImage &f, const RunResult &r) {
    std::ostringstream s;
    if (!r.ok)
        s << "failed: " << r.error;
    else if (r.returns.size() == 1 && r.returns[0].type == PARAM_STATUS)
        s << "status " << r.returns[0].i;
    else
        s << "odd returns";
    s << ", " << r.refusals.size() << " refused";
    for (int32_t id : f.core.image(f.image)->layers) {
        const Layer *l = f.core.layer(id);
        s << "\n" << l->name << ":";
        for (size_t i = 0; i < l->pixels.size(); i++)
            s << ' ' << int(l->pixels.data()[i]);
    }
    return s.str();
}

// ---- One kept process -----------------------------------------------------------------------

struct PassCase {
    const char *what;
    uint32_t w, h;
    int bpp;
    std::vector<int32_t> args; // after run mode, image and drawable
    int32_t run_mode = RUN_NONINTERACTIVE;
    bool stored = false; // PAL, blacken, new layer stored before the run
};

TEST(KeptProcess, ManyRunsGiveTheBytesOfAProcessPerRun) {
    const PassCase cases[] = {
        {"NTSC, luminance, new layer", 5, 3, 3, {STANDARD_NTSC, ACTION_REDUCE_LUMINANCE, 1}},
        {"PAL, saturation, in place, RGBA", 4, 4, 4, {STANDARD_PAL, ACTION_REDUCE_SATURATION, 0}},
        {"NTSC, blacken, in place", 7, 2, 3, {STANDARD_NTSC, ACTION_BLACKEN, 0}},
        {"last values, from this run's store", 3, 3, 3, {}, RUN_WITH_LAST_VALS, true},
        {"last values, nothing stored", 6, 1, 4, {}, RUN_WITH_LAST_VALS},
        {"a parameter short", 2, 2, 3, {STANDARD_NTSC, ACTION_BLACKEN}},
        {"PAL, luminance, new layer, RGBA", 64, 64, 4, {STANDARD_PAL, ACTION_REDUCE_LUMINANCE, 1}},
    };
    auto run_case = [](const PassCase &c, auto &&runner) {
        HostImage f;
        make_image(f, c.w, c.h, c.bpp);
        if (c.stored) {
            ScanArgs stored = {0, 0, STANDARD_PAL, ACTION_BLACKEN, 1};
            const auto *b = reinterpret_cast<const uint8_t *>(&stored);
            f.core.set_data(PLUG_IN_NAME, std::vector<uint8_t>(b, b + sizeof stored));
        }
        std::vector<int32_t> args = {c.run_mode, f.image, f.layer};
        args.insert(args.end(), c.args.begin(), c.args.end());
        return outcome(f, runner(f.core, int_params(args)));
    };
    PluginProcess kept(kPlugin);
    pid_t first = -1;
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fresh = run_case(c, [](HostCore &core, std::vector<Value> p) {
            return run_plugin(core, kPlugin, PLUG_IN_NAME, p, {});
        });
        const std::string again = run_case(c, [&](HostCore &core, std::vector<Value> p) {
            return kept.run(core, PLUG_IN_NAME, p, {});
        });
        EXPECT_EQ(again, fresh);
        if (first == -1)
            first = kept.pid();
        EXPECT_EQ(kept.pid(), first);
    }
    EXPECT_EQ(kept.started(), 1u);
}

// Results given back between runs are written again by the next runs of the process, in the
// host's own mapping of them, and give the bytes of a process per run: each image differs, so
// that a buffer holding an earlier run's pixels would show.
TEST(KeptProcess, ResultsGivenBackAreWrittenAgainWithTheBytesOfAFreshRun) {
    PluginProcess kept(kPlugin);
    std::set<const uint8_t *> results;
    unsigned reused = 0;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const int32_t in_place = i % 2; // a new layer, then in place through the shadow
        auto run_on = [&](HostImage &f, auto &&runner) {
            std::vector<uint8_t> px = test_pixels(8, 6, 3);
            for (size_t k = 0; k < px.size(); k++)
                px[k] = uint8_t(px[k] + 37 * i + k);
            make_host_image(f, 8, 6, RGB_IMAGE, px);
            return outcome(
                f, runner(f.core, int_params({RUN_NONINTERACTIVE, f.image, f.layer, STANDARD_NTSC,
                                              ACTION_BLACKEN, 1 - in_place})));
        };
        HostImage fresh;
        const std::string expected = run_on(fresh, [](HostCore &core, std::vector<Value> p) {
            return run_plugin(core, kPlugin, PLUG_IN_NAME, p, {});
        });
        HostImage f;
        EXPECT_EQ(
            run_on(f, [&](HostCore &core,
                          std::vector<Value> p) { return kept.run(core, PLUG_IN_NAME, p, {}); }),
            expected);
        const Layer &written = *f.core.layer(f.core.image(f.image)->layers[0]);
        ASSERT_NE(written.pixels.tag(), 0u);
        reused += !results.insert(written.pixels.data()).second;
        kept.buffers()->give_back(f.core.take_reusable(written.pixels.data()));
    }
    EXPECT_EQ(kept.started(), 1u);
    EXPECT_GE(reused, 2u) << "the results went into new buffers every time";
}

// "PID N REFUSED GOT" lines of the probe, one per run.
struct ProbeRun {
    pid_t pid;
    int nth, refused_at_start, got;
};
std::vector<ProbeRun> probe_runs(const std::string &file) {
    std::vector<ProbeRun> runs;
    std::ifstream in(file);
    for (ProbeRun r; in >> r.pid >> r.nth >> r.refused_at_start >> r.got;)
        runs.push_back(r);
    return runs;
}

TEST(KeptProcess, TheRunEntryIsCalledOncePerRunAndEachRunStartsAfresh) {
    TempDir dir;
    ScopedEnv env({{"VESK_PROBE_RUNS", dir / "runs"}});
    PluginProcess kept(kProbe);
    for (int i = 0; i < 4; i++) {
        HostCore core; // a core of its own for each run, storing a record of i bytes
        if (i > 0)
            core.set_data("probe", std::vector<uint8_t>(size_t(i), 'x'));
        RunResult r = kept.run(core, PLUG_IN_NAME, int_params({RUN_NONINTERACTIVE, 0, 0}), {});
        EXPECT_TRUE(r.ok) << r.error;
        // The probe's refused call counts against its own run only, on both sides.
        EXPECT_EQ(r.refusals.size(), 1u) << i;
    }
    const std::vector<ProbeRun> runs = probe_runs(dir / "runs");
    ASSERT_EQ(runs.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(runs[i].pid, kept.pid());
        EXPECT_EQ(runs[i].nth, i + 1);
        EXPECT_EQ(runs[i].refused_at_start, 0) << i;
        // The record's size is learnt again, not remembered from the last run.
        EXPECT_EQ(runs[i].got, i);
    }
    EXPECT_EQ(kept.started(), 1u);
}

// Nothing of the next run had been served when its process was found gone, so the run is no
// failure of the plug-in's.
TEST(KeptProcess, AProcessKilledWhileItWaitsIsReplacedForTheNextRun) {
    PluginProcess kept(kProbe);
    auto one_run = [&kept] {
        HostCore core;
        return kept.run(core, PLUG_IN_NAME, int_params({RUN_NONINTERACTIVE, 0, 0}), {});
    };
    for (int i = 0; i < 3; i++) {
        RunResult r = one_run();
        EXPECT_TRUE(r.ok) << r.error;
        ASSERT_GT(kept.pid(), 0);
        ::kill(kept.pid(), SIGKILL);
    }
    EXPECT_EQ(kept.started(), 3u);
}

// Started ahead, the process takes the first run as a kept one would; one that ended while it
// waited for that run is replaced, as a kept process is.
TEST(KeptProcess, AProcessStartedAheadTakesTheFirstRun) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed before its run" : "waiting for its run");
        TempDir dir;
        ScopedEnv env({{"VESK_PROBE_RUNS", dir / "runs"}});
        PluginProcess kept(kProbe);
        std::string error;
        ASSERT_TRUE(kept.start(error)) << error;
        const pid_t ahead = kept.pid();
        ASSERT_GT(ahead, 0);
        EXPECT_TRUE(kept.start(error)); // already there: nothing more starts
        if (killed)
            ::kill(ahead, SIGKILL);
        HostCore core;
        RunResult r = kept.run(core, PLUG_IN_NAME, int_params({RUN_NONINTERACTIVE, 0, 0}), {});
        EXPECT_TRUE(r.ok) << r.error;
        const std::vector<ProbeRun> runs = probe_runs(dir / "runs");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].nth, 1);
        EXPECT_EQ(runs[0].pid == ahead, !killed);
        EXPECT_EQ(kept.started(), killed ? 2u : 1u);
    }
}

struct FaultCase {
    const char *fault;
    int timeout_ms;
    const char *message;
    bool timed_out;
};
const FaultCase kFaults[] = {
    {"crash", -1, "crashed (signal 11", false},
    {"hang", 1000, "did not finish within 1 seconds and was stopped", true},
};

RunResult run_on_width(PluginProcess &process, uint32_t width, int timeout_ms) {
    HostImage f;
    make_image(f, width, 1);
    RunOptions options;
    options.timeout_ms = timeout_ms;
    return process.run(f.core, PLUG_IN_NAME,
                       int_params({RUN_NONINTERACTIVE, f.image, f.layer, 0, 0, 0}), options);
}

TEST(KeptProcess, ACrashOrATimeoutEndsOnlyItsRunAndAFreshProcessTakesTheNext) {
    for (const FaultCase &c : kFaults) {
        SCOPED_TRACE(c.fault);
        ScopedEnv env({{"VESK_FAULT", c.fault}, {"VESK_FAULT_WIDTH", "5"}});
        PluginProcess kept(kFaulty);
        RunResult before = run_on_width(kept, 2, c.timeout_ms);
        EXPECT_TRUE(before.ok) << before.error;
        const pid_t first = kept.pid();
        RunResult faulty = run_on_width(kept, 5, c.timeout_ms);
        EXPECT_FALSE(faulty.ok);
        EXPECT_EQ(faulty.timed_out, c.timed_out);
        EXPECT_NE(faulty.error.find(c.message), std::string::npos) << faulty.error;
        EXPECT_EQ(kept.pid(), -1);
        EXPECT_TRUE(process_ends(first));
        RunResult after = run_on_width(kept, 3, c.timeout_ms);
        EXPECT_TRUE(after.ok) << after.error;
        EXPECT_NE(kept.pid(), first);
        EXPECT_EQ(kept.started(), 2u);
    }
}

// ---- The pool -------------------------------------------------------------------------------

TEST(PluginPool, AFaultyJobIsReportedWithItsJobAndTheOthersGoOn) {
    for (const FaultCase &c : kFaults) {
        SCOPED_TRACE(c.fault);
        ScopedEnv env({{"VESK_FAULT", c.fault}, {"VESK_FAULT_WIDTH", "5"}});
        PluginPool pool(kFaulty, {3, 0});
        std::vector<std::string> delivered;
        const int jobs = 12, faulty_job = 4;
        for (int i = 0; i < jobs; i++) {
            auto result = std::make_shared<RunResult>();
            const uint32_t width = i == faulty_job ? 5 : 1 + i % 4;
            pool.submit({[result, width, &c](PluginProcess &p) {
                             *result = run_on_width(p, width, c.timeout_ms);
                         },
                         [result, i, &delivered] {
                             delivered.push_back(std::to_string(i) + ": " +
                                                 (result->ok ? "ok" : result->error));
                         }});
        }
        pool.drain();
        ASSERT_EQ(delivered.size(), size_t(jobs));
        for (int i = 0; i < jobs; i++) {
            if (i == faulty_job)
                EXPECT_NE(delivered[i].find(std::string("4: plug-in faulty-plugin ") + c.message),
                          std::string::npos)
                    << delivered[i];
            else
                EXPECT_EQ(delivered[i], std::to_string(i) + ": ok");
        }
    }
}

// Later jobs finish first; each is delivered in its turn, and no more than the window are
// ever submitted and not delivered.
TEST(PluginPool, JobsAreDeliveredInTheOrderTheyWereSubmitted) {
    const int jobs = 24;
    const size_t window = 6;
    PluginPool pool(kProbe, {4, window});
    EXPECT_EQ(pool.processes(), 4u);
    std::vector<int> delivered;
    std::set<pid_t> processes;
    std::mutex processes_lock;
    size_t submitted = 0, most_pending = 0;
    for (int i = 0; i < jobs; i++) {
        auto ran = std::make_shared<int>(-1);
        pool.submit({[ran, i, &processes, &processes_lock](PluginProcess &p) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(3 * (jobs - i)));
                         HostCore core;
                         RunResult r = p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {});
                         if (r.ok)
                             *ran = i;
                         std::lock_guard<std::mutex> hold(processes_lock);
                         processes.insert(p.pid());
                     },
                     [ran, &delivered] { delivered.push_back(*ran); }});
        most_pending = std::max(most_pending, ++submitted - delivered.size());
    }
    pool.drain();
    std::vector<int> expected;
    for (int i = 0; i < jobs; i++)
        expected.push_back(i);
    EXPECT_EQ(delivered, expected);
    EXPECT_LE(most_pending, window);
    EXPECT_GT(processes.size(), 1u) << "the jobs ran one at a time";
}

TEST(PluginPool, AJobThatThrowsComesOutInItsTurn) {
    PluginPool pool(kProbe, {2, 3});
    std::vector<std::string> seen;
    auto job = [&seen](int i) {
        return PoolJob{[i](PluginProcess &) {
                           if (i == 3)
                               throw std::runtime_error("job 3 threw");
                       },
                       [i, &seen] { seen.push_back(std::to_string(i)); }};
    };
    for (int i = 0; i < 8;) {
        try {
            pool.submit(job(i));
            i++;
        } catch (const std::runtime_error &e) {
            seen.push_back(e.what());
        }
    }
    for (bool done = false; !done;) {
        try {
            pool.drain();
            done = true;
        } catch (const std::runtime_error &e) {
            seen.push_back(e.what());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "job 3 threw", "4", "5", "6", "7"}));
}

// A job's after runs once its work is done, on another thread, while the work's thread takes
// the next job: with one process, job 1's work ends before job 0's after does. Each is
// delivered after its after, in order; an after that throws comes out in its job's turn, and
// one whose work threw is never called.
TEST(PluginPool, AfterRunsBesideTheNextJobAndDeliveryWaitsForIt) {
    PluginPool pool(kProbe, {1, 4});
    std::mutex lock;
    std::vector<std::string> seen;
    auto note = [&lock, &seen](std::string what) {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::move(what));
    };
    std::atomic<bool> second_worked{false};
    std::atomic<std::thread::id> work_thread{};
    std::atomic<int> after_elsewhere{0};
    for (int i = 0; i < 4; i++)
        pool.submit({[i, &note, &second_worked, &work_thread](PluginProcess &) {
                         work_thread = std::this_thread::get_id();
                         if (i == 2)
                             throw std::runtime_error("work 2 threw");
                         note("work " + std::to_string(i));
                         second_worked = second_worked || i == 1;
                     },
                     [i, &note] { note("deliver " + std::to_string(i)); },
                     [i, &note, &second_worked, &work_thread, &after_elsewhere] {
                         after_elsewhere += std::this_thread::get_id() != work_thread.load();
                         // Job 0's after waits for job 1's work, which the pool runs meanwhile.
                         for (int n = 0; i == 0 && !second_worked && n < 5000; n++)
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         if (i == 3)
                             throw std::runtime_error("after 3 threw");
                         note("after " + std::to_string(i));
                     }});
    for (bool done = false; !done;) {
        try {
            pool.drain();
            done = true;
        } catch (const std::runtime_error &e) {
            note(e.what());
        }
    }
    EXPECT_GE(after_elsewhere, 1);
    // Work and after run on two threads: only the order that the pool promises is compared.
    auto pos = [&seen](const char *s) {
        return std::find(seen.begin(), seen.end(), s) - seen.begin();
    };
    EXPECT_LT(pos("work 1"), pos("after 0"));
    EXPECT_LT(pos("after 0"), pos("deliver 0"));
    EXPECT_LT(pos("after 1"), pos("deliver 1"));
    EXPECT_LT(pos("deliver 0"), pos("deliver 1"));
    EXPECT_LT(pos("deliver 1"), pos("work 2 threw"));
    EXPECT_LT(pos("work 2 threw"), pos("after 3 threw"));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "after 2"), 0);
    EXPECT_EQ(seen.size(), 9u) << ::testing::PrintToString(seen);
}

// A job that says its pass is done lets the next job's pass start beside the rest of its work
// (its counting, which runs check passes on its own process), on a spare process; the passes
// stay one at a time, as the one process asked for runs them. Jobs that never say so keep to
// that one process.
TEST(PluginPool, ThePassOfTheNextJobRunsBesideACountingAndPassesStayOneAtATime) {
    if (available_cores() < 2)
        GTEST_SKIP() << "one core: no spare process beside the passes";
    struct Seen {
        std::mutex lock;
        int passing = 0, most_passing = 0, overlapped = 0;
        std::set<pid_t> pids;
        std::vector<bool> passed = std::vector<bool>(6, false);
    };
    for (const bool says : {true, false}) {
        SCOPED_TRACE(says ? "jobs that say their pass is done" : "jobs that never say so");
        Seen seen;
        {
            PluginPool pool(kProbe, {1, 4});
            EXPECT_EQ(pool.processes(), 1u);
            for (int i = 0; i < 6; i++)
                pool.submit(
                    {[i, says, &seen](PluginProcess &p) {
                         HostCore core;
                         {
                             std::lock_guard<std::mutex> hold(seen.lock);
                             seen.most_passing = std::max(seen.most_passing, ++seen.passing);
                         }
                         EXPECT_TRUE(p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {}).ok);
                         {
                             std::lock_guard<std::mutex> hold(seen.lock);
                             seen.passing--;
                             seen.passed[i] = true;
                             seen.pids.insert(p.pid());
                         }
                         for (int n = 0; says && n < 2; n++)
                             PluginPool::pass_done(); // the second does nothing
                         // The counting: a check pass on this job's process, while the
                         // next job's pass may run.
                         EXPECT_TRUE(p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {}).ok);
                         // Waits up to 30 s for it, which a loaded machine may need to start
                         // the spare process; the lock is let go while it sleeps.
                         for (int n = 0; says && i < 5 && n < 30000; n++) {
                             {
                                 std::lock_guard<std::mutex> hold(seen.lock);
                                 if (seen.passed[i + 1])
                                     break;
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }
                         std::lock_guard<std::mutex> hold(seen.lock);
                         seen.overlapped += i < 5 && seen.passed[i + 1];
                     },
                     {}});
            pool.drain();
        }
        EXPECT_EQ(seen.most_passing, 1);
        EXPECT_EQ(seen.overlapped, says ? 5 : 0);
        EXPECT_EQ(seen.pids.size(), says ? 2u : 1u);
    }
    PluginPool::pass_done(); // off a pool's thread: nothing
}

// A caller that pulls results one at a time gets each in its turn: the oldest, waited for,
// and with it those after it that are done; what a job threw comes out in its place.
TEST(PluginPool, DeliverNextWaitsForTheOldestAndDeliversInOrder) {
    PluginPool pool(kProbe, {3, 6});
    EXPECT_FALSE(pool.deliver_next());
    std::vector<std::string> seen;
    std::atomic<bool> release_first{false};
    for (int i = 0; i < 5; i++)
        pool.submit({[i, &release_first](PluginProcess &) {
                         while (i == 0 && !release_first)
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         if (i == 3)
                             throw std::runtime_error("job 3 threw");
                     },
                     [i, &seen] { seen.push_back(std::to_string(i)); }});
    // Jobs 1 and 2 end first, yet nothing comes before job 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(seen.empty());
    release_first = true;
    for (bool more = true; more;) {
        try {
            more = pool.deliver_next();
        } catch (const std::runtime_error &e) {
            seen.push_back(e.what());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "job 3 threw", "4"}));
}

// The plug-in dies with the thread that started it: a pool made and first used on a thread
// that then ends keeps its processes, as they are started by the pool's own threads.
TEST(PluginPool, KeepsItsProcessesWhenTheThreadThatUsedItFirstEnds) {
    TempDir dir;
    ScopedEnv env({{"VESK_PROBE_RUNS", dir / "runs"}});
    auto one_run = [](PluginProcess &p) {
        HostCore core;
        p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {});
    };
    std::unique_ptr<PluginPool> pool;
    std::thread([&] {
        pool = std::make_unique<PluginPool>(kProbe, PoolOptions{1, 0});
        pool->submit({one_run, {}});
        pool->drain();
    }).join();
    pool->submit({one_run, {}});
    pool->drain();
    std::vector<ProbeRun> runs = probe_runs(dir / "runs");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].pid, runs[0].pid);
    EXPECT_EQ(runs[1].nth, 2);

    // The hazard itself: a process started from a thread that has ended is gone, and the
    // next run goes to a fresh one.
    PluginProcess kept(kProbe);
    std::thread([&] { one_run(kept); }).join();
    EXPECT_TRUE(process_ends(kept.pid()));
    HostCore core;
    RunResult r = kept.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(kept.started(), 2u);
}

// Every process id in the probe's file of children: plug-ins and the children they started.
std::set<pid_t> probe_processes(const std::string &file) {
    std::set<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;)
        pids.insert(pid);
    return pids;
}

size_t lines_in(const std::string &file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n++;
    return n;
}

void submit_runs(PluginPool &pool, int jobs) {
    for (int i = 0; i < jobs; i++)
        pool.submit({[](PluginProcess &p) {
                         HostCore core;
                         p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {});
                     },
                     {}});
}

void expect_all_end(const std::set<pid_t> &pids, size_t at_least) {
    EXPECT_GE(pids.size(), at_least);
    for (pid_t pid : pids)
        EXPECT_TRUE(process_ends(pid)) << pid << " outlived its pool";
}

// The plug-in processes this process has started and not reaped, from every thread.
std::set<pid_t> children_now() {
    std::set<pid_t> pids;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;)
            pids.insert(pid);
    }
    return pids;
}

// Waits, a bounded while, for this process to have n children.
std::set<pid_t> wait_for_children(size_t n) {
    std::set<pid_t> pids = children_now();
    for (int i = 0; i < 500 && pids.size() != n; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pids = children_now();
    }
    return pids;
}

// Processes started ahead of any job, no more than the pool has threads, take the jobs that
// follow, and end with the pool.
TEST(PluginPool, StartsItsProcessesAheadOfItsJobs) {
    TempDir dir;
    ScopedEnv env({{"VESK_PROBE_RUNS", dir / "runs"}});
    ASSERT_TRUE(children_now().empty());
    std::set<pid_t> ahead;
    {
        PluginPool pool(kProbe, {2, 0});
        pool.start(5);
        ahead = wait_for_children(2);
        ASSERT_EQ(ahead.size(), 2u);
        submit_runs(pool, 6);
        pool.drain();
        EXPECT_EQ(children_now(), ahead);
    }
    const std::vector<ProbeRun> runs = probe_runs(dir / "runs");
    ASSERT_EQ(runs.size(), 6u);
    for (const ProbeRun &r : runs)
        EXPECT_EQ(ahead.count(r.pid), 1u) << r.pid;
    expect_all_end(ahead, 2);
    EXPECT_TRUE(children_now().empty());
}

// Abandoned, jobs under way stop at once (their plug-ins hang with no time limit), those not
// started never start, none is delivered, and the pool serves what comes next.
TEST(PluginPool, AbandonStopsTheJobsUnderWayAndServesTheNext) {
    TempDir dir;
    PluginPool pool(kProbe, {2, 0});
    std::atomic<int> delivered{0};
    {
        ScopedEnv env({{"VESK_PROBE_CHILDREN", dir / "children"},
                       {"VESK_PROBE_HANG", "run"},
                       {"VESK_PROBE_PIDS", dir / "pids"}});
        for (int i = 0; i < 4; i++) // two under way, two waiting: the window is full
            pool.submit({[](PluginProcess &p) {
                             HostCore core;
                             p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {});
                         },
                         [&delivered] { delivered++; }});
        for (int i = 0; i < 500 && lines_in(dir / "children") < 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(lines_in(dir / "children"), 2u);
        pool.abandon();
    }
    expect_all_end(probe_processes(dir / "children"), 4);
    pool.drain();
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(lines_in(dir / "children"), 2u); // the waiting ones never began
    auto ran = std::make_shared<RunResult>();
    pool.submit({[ran](PluginProcess &p) {
                     HostCore core;
                     *ran = p.run(core, PLUG_IN_NAME, int_params({1, 0, 0}), {});
                 },
                 [&delivered] { delivered++; }});
    pool.drain();
    EXPECT_TRUE(ran->ok) << ran->error;
    EXPECT_EQ(delivered, 1);
}

// Each run leaves a child of the plug-in's own behind: only its process group's end takes it.
TEST(PluginPool, LeavesNoProcessBehind) {
    {
        SCOPED_TRACE("a pool ended after its jobs");
        TempDir dir;
        ScopedEnv env({{"VESK_PROBE_CHILDREN", dir / "children"}});
        {
            PluginPool pool(kProbe, {3, 0});
            submit_runs(pool, 6);
            pool.drain();
        }
        expect_all_end(probe_processes(dir / "children"), 2);
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1); // none running, none unreaped
        EXPECT_EQ(errno, ECHILD);
    }
    {
        SCOPED_TRACE("a pool ended while its plug-ins hang");
        TempDir dir;
        ScopedEnv env({{"VESK_PROBE_CHILDREN", dir / "children"},
                       {"VESK_PROBE_HANG", "run"},
                       {"VESK_PROBE_PIDS", dir / "pids"}});
        {
            PluginPool pool(kProbe, {2, 0});
            submit_runs(pool, 4);
            for (int i = 0; i < 500 && lines_in(dir / "children") < 2; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        expect_all_end(probe_processes(dir / "children"), 4);
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    {
        SCOPED_TRACE("a host stopped by a signal while its pool waits");
        TempDir dir;
        ScopedEnv env({{"VESK_PROBE_CHILDREN", dir / "children"}});
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t host = ::fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            ::close(ready[0]);
            install_signal_cleanup();
            PluginPool pool(kProbe, {2, 0});
            submit_runs(pool, 4);
            pool.drain();
            (void)!::write(ready[1], "r", 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        const std::set<pid_t> pids = probe_processes(dir / "children");
        ASSERT_EQ(::kill(host, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(host, &status, 0), host);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        expect_all_end(pids, 2);
    }
}

} // namespace
