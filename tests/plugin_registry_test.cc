// Plug-in registrations remembered between commands, and plug-ins that never finish theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "host/image/image_files.h"
#include "host/plugins/plugin_db.h"
#include "tests/command_fixture.h"
#include "tests/process_probe.h"

namespace {

namespace fs = std::filesystem;
using vesk::host::Registration;

// Gives the registry tests a plug-in folder holding a single probe. They judge whether a command
// asked the plug-in or relied on what was remembered by counting the lines in the probe's log.
class Registry : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        fs::create_directories(path("plugins"));
        // The tests change this file's times, so they work on a copy. copy_file throws when the
        // target exists, so path() has to lead to a directory without an earlier probe.
        fs::copy_file(VESK_TEST_PROBE_PLUGIN, path("plugins/probe"));
        env_ = "VESK_PLUGIN_PATH='" + path("plugins").string() + "' VESK_PROBE_LOG='" +
               path("log").string() + "'";
    }

    // The log is not cleared between commands, so this is a running total for the test. A log that
    // does not exist yet counts as 0, because the first getline fails.
    int queries() {
        std::ifstream in(path("log"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n++;
        return n;
    }

    std::string env_;
};

TEST_F(Registry, APluginIsQueriedOnceUntilItChanges) {
    ASSERT_EQ(vesk("procedures --json", env_), 0) << err;
    const std::string listed = out;
    EXPECT_NE(listed.find("<Image>/Filters/Colors/Probe"), std::string::npos) << listed;
    EXPECT_EQ(queries(), 1);
    ASSERT_EQ(vesk("procedures --json", env_), 0) << err;
    EXPECT_EQ(out, listed); // remembered whole
    EXPECT_EQ(queries(), 1);

    // A fixed time in 2001 is sure to differ from that of the fresh copy, while the size and
    // contents stay as they were. The modification time alone must therefore cause the second
    // query.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("plugins/probe").c_str(), times, 0), 0);
    ASSERT_EQ(vesk("procedures --json", env_), 0) << err;
    EXPECT_EQ(out, listed);
    EXPECT_EQ(queries(), 2);
    // The new registration must have replaced the old one, or the plug-in would be asked again
    // here.
    ASSERT_EQ(vesk("procedures --json", env_), 0) << err;
    EXPECT_EQ(queries(), 2);
}

TEST_F(Registry, ADamagedRegistryIsIgnoredAndRebuilt) {
    ASSERT_EQ(vesk("procedures --json", env_), 0) << err;
    const std::string listed = out;
    const std::string file = slurp(path("home/plugin-registry"));
    ASSERT_FALSE(file.empty());
    std::vector<uint8_t> whole(file.begin(), file.end());
    std::vector<Registration> entries;
    ASSERT_TRUE(vesk::host::decode_registry(whole, entries));
    // Guards the entries[0] copies below.
    ASSERT_EQ(entries.size(), 1u);

    std::vector<uint8_t> flipped = whole;
    // Flips one bit and keeps the length, so a check of size alone would not notice.
    flipped[whole.size() / 2] ^= 0x20;
    // Whole files, checksums right, holding what no query gives.
    Registration relative = entries[0];
    relative.path = "plugins/probe";
    Registration unnamed = entries[0];
    unnamed.procs[0].name.clear();
    const std::vector<std::vector<uint8_t>> damaged = {
        {},
        {'V', 'E', 'S', 'K'},
        std::vector<uint8_t>(whole.begin(), whole.end() - 9),
        flipped,
        vesk::host::encode_registry({relative}),
        vesk::host::encode_registry({unnamed}),
    };
    // Starts at 1 from the command above; each damaged file must add exactly one query, so the six
    // cases run from 2 to 7.
    int expected = queries();
    for (size_t i = 0; i < damaged.size(); i++) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the command starts.
        std::ofstream(path("home/plugin-registry"), std::ios::binary)
            .write(reinterpret_cast<const char *>(damaged[i].data()),
                   std::streamsize(damaged[i].size()));
        EXPECT_EQ(vesk("procedures --json", env_), 0) << i << "\n" << err;
        // Damage is passed over silently: the user sees neither a warning nor a different listing.
        EXPECT_EQ(err, "") << i;
        EXPECT_EQ(out, listed) << i;
        EXPECT_EQ(queries(), ++expected) << i;
        std::string rebuilt = slurp(path("home/plugin-registry"));
        // Decoding overwrites entries, which is harmless because the damaged files were all built
        // before the loop.
        EXPECT_TRUE(vesk::host::decode_registry({rebuilt.begin(), rebuilt.end()}, entries)) << i;
    }
}

TEST(RegistryFormat, EntriesReadBackAsWritten) {
    vesk::protocol::ProcedureDefinition p;
    p.name = "a";
    p.menu_path = "<Image>/A";
    p.params = {{PARAM_INT32, "run_mode", "run mode"}};
    // One entry that registered and one that failed. The modification time of -5 checks that times
    // before the epoch keep their sign, and the repeated procedure that reading goes on correctly
    // after the first one's parameters.
    std::vector<Registration> entries = {{"/x/a", 12, -5, {p, p}, "", 0},
                                         {"/x/b", 0, 1, {}, "plug-in b crashed", 30000}};
    std::vector<Registration> back;
    ASSERT_TRUE(vesk::host::decode_registry(vesk::host::encode_registry(entries), back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].path, "/x/a");
    EXPECT_EQ(back[0].size, 12u);
    EXPECT_EQ(back[0].mtime_ns, -5);
    ASSERT_EQ(back[0].procs.size(), 2u);
    EXPECT_EQ(back[0].procs[1].menu_path, "<Image>/A");
    EXPECT_EQ(back[0].procs[1].params[0].description, "run mode");
    EXPECT_TRUE(back[1].procs.empty());
    EXPECT_EQ(back[0].failure, "");
    EXPECT_EQ(back[1].failure, "plug-in b crashed");
    EXPECT_EQ(back[1].failed_within_ms, 30000);
}

// A query that never ends is stopped at the command's time limit, and whatever the plug-in
// started is stopped with it. The failure is remembered as a registration is: the next command
// within the same limit does not wait for it again; a longer limit, or a changed file, asks.
TEST_F(Registry, AHangingQueryIsStoppedAtTheTimeoutWithItsChildrenAndRemembered) {
    {
        std::string error;
        ASSERT_TRUE(write_pixel_png(path("in.png"), error)) << error;
    }
    std::string env =
        env_ + " VESK_PROBE_HANG=query VESK_PROBE_PIDS='" + path("pids").string() + "'";
    struct Case {
        const char *command;
        int queries;      // so far
        const char *said; // of the query that did not finish; null: not asked
    };
    // The order matters, since the cases share one registry. The failure at 1 second answers for
    // limits of 1 and 0.5, so the count stays 1; a limit of 2 is longer, so the plug-in is asked
    // again and the count becomes 2.
    for (const Case &c : {Case{"run in.png -o out.png -q --timeout 1", 1, "within 1 seconds"},
                          Case{"check in.png -q --timeout 1", 1, nullptr},
                          Case{"check in.png -q --timeout 0.5", 1, nullptr},
                          Case{"check in.png -q --timeout 2", 2, "within 2 seconds"}}) {
        // Without this, a case that starts no plug-in would read the process ids left by the
        // previous one.
        fs::remove(path("pids"));
        // A remembered failure must end the command with the same status as a fresh one.
        EXPECT_EQ(vesk(c.command, env), 2) << c.command << "\n" << err;
        EXPECT_EQ(queries(), c.queries) << c.command;
        if (c.said != nullptr)
            EXPECT_NE(err.find(std::string("did not finish ") + c.said), std::string::npos)
                << c.command << "\n"
                << err;
        else
            EXPECT_EQ(err.find("did not finish"), std::string::npos) << c.command << "\n" << err;
        std::vector<pid_t> pids = read_pids(path("pids"));
        // A query that hangs records two processes, and both must be gone; a remembered failure
        // starts none.
        ASSERT_EQ(pids.size(), c.said != nullptr ? 2u : 0u) << c.command;
        for (pid_t pid : pids)
            EXPECT_TRUE(process_ends(pid)) << c.command << ": process " << pid << " lives on";
    }
    EXPECT_FALSE(fs::exists(path("out.png")));
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // The failure remembered at 2 seconds would cover the limit of 1 below, so only the changed
    // file time can bring the count to 3.
    ASSERT_EQ(::utimensat(AT_FDCWD, path("plugins/probe").c_str(), times, 0), 0);
    EXPECT_EQ(vesk("check in.png -q --timeout 1", env), 2) << err;
    EXPECT_EQ(queries(), 3);
}

} // namespace
