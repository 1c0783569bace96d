// The data store keeps only what it can read back, and says nothing to a run that does not
// read it.
#include <gtest/gtest.h>

#include <fstream>

#include "host/core/data_store.h"
#include "host/core/host_core.h"
#include "host/image/image_files.h"
#include "hostlib/limits.h"
#include "tests/command_fixture.h"
#include "tests/temp_dir.h"

namespace {

using vesk::host::DataStore;
namespace limits = vesk::limits;

// The tests compare only sizes and presence, so one repeated byte is enough; n = 0 gives an empty
// value, which still counts as one.
std::vector<uint8_t> value(size_t n) {
    return std::vector<uint8_t>(n, 0x5a);
}

// Each case is written by one store and read back by a second on the same folder, so what is
// checked has been through the file.
TEST(DataStoreLimits, AValueIsRefusedWhenStoredIfItCouldNotBeReadBack) {
    TempDir dir;
    struct Case {
        size_t size;
        bool kept;
    };
    // The sizes sit on both sides of the edge: empty and exactly the limit are kept, one byte more
    // and 1048576 bytes are refused.
    for (const Case &c : {Case{0, true}, Case{limits::MAX_STORED_VALUE, true},
                          Case{limits::MAX_STORED_VALUE + 1, false}, Case{1u << 20, false}}) {
        {
            DataStore store(dir.path.string());
            // Stored before "big", to show that a refusal costs the other entries nothing.
            ASSERT_TRUE(store.set("other", value(20)));
            std::string error;
            EXPECT_EQ(store.set("big", value(c.size), &error), c.kept) << c.size;
            EXPECT_EQ(error.empty(), c.kept) << c.size << ": " << error;
            if (!c.kept) {
                EXPECT_NE(error.find(std::to_string(limits::MAX_STORED_VALUE)), std::string::npos)
                    << error;
            }
            // A refused value must not spoil the store: saving still succeeds with what was
            // accepted.
            ASSERT_TRUE(store.save(error)) << error;
        }
        std::vector<std::string> warnings;
        DataStore again(dir.path.string(), &warnings);
        // The message is evaluated only when the check fails, so warnings[0] is not touched while
        // the list is empty.
        EXPECT_TRUE(warnings.empty()) << c.size << ": " << warnings[0];
        ASSERT_NE(again.get("other"), nullptr) << c.size;
        // Presence is the pointer, not the size: an empty value comes back as a non-null pointer
        // to zero bytes.
        EXPECT_EQ(again.get("big") != nullptr, c.kept) << c.size;
        if (c.kept) {
            EXPECT_EQ(again.get("big")->size(), c.size);
        }
        // Without this the next case would load this one's "big", and a refused value could seem
        // to have been kept.
        std::filesystem::remove(dir / "procedure-data");
    }
}

// The same limit with no store behind the host, as a plug-in sees it.
TEST(DataStoreLimits, TheHostRefusesTheSameValuesWithOrWithoutAStore) {
    TempDir dir;
    DataStore store(dir.path.string());
    vesk::host::HostCore with(&store), without;
    for (vesk::host::HostCore *core : {&with, &without}) {
        std::string error;
        EXPECT_TRUE(core->set_data("k", value(limits::MAX_STORED_VALUE), &error)) << error;
        EXPECT_FALSE(core->set_data("k", value(limits::MAX_STORED_VALUE + 1), &error));
        EXPECT_NE(error.find("bytes"), std::string::npos) << error;
        // The refused call leaves the earlier value under the same key, neither cleared nor cut
        // short.
        ASSERT_NE(core->get_data("k"), nullptr);
        EXPECT_EQ(core->get_data("k")->size(), limits::MAX_STORED_VALUE);
    }
}

// Many values that each fit but together outgrow the file: the old file stays readable.
TEST(DataStoreLimits, AStoreThatWouldOutgrowItsFileIsNotWritten) {
    TempDir dir;
    std::string error;
    {
        DataStore store(dir.path.string());
        store.set("first", value(20));
        ASSERT_TRUE(store.save(error)) << error;
    }
    DataStore store(dir.path.string());
    // The <= gives one value more than the quotient, so the values alone exceed the file's limit:
    // with 100 and 30 it would be four values, 120 bytes. Each set succeeds; only save refuses.
    for (size_t i = 0; i <= DataStore::MAX_FILE / limits::MAX_STORED_VALUE; i++)
        ASSERT_TRUE(store.set(std::to_string(i), value(limits::MAX_STORED_VALUE)));
    EXPECT_FALSE(store.save(error));
    EXPECT_NE(error.find("grow past"), std::string::npos) << error;
    std::vector<std::string> warnings;
    // Reads from disk while the overfull store is still in memory, so "first" can only come from
    // the earlier save.
    DataStore again(dir.path.string(), &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_NE(again.get("first"), nullptr);
}

TEST(DataStoreFolder, WithoutAFolderNothingIsReadOrWritten) {
    std::vector<std::string> warnings;
    DataStore store("", &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("no folder for stored settings"), std::string::npos);
    store.set("k", value(1));
    std::string error;
    EXPECT_FALSE(store.save(error));
    EXPECT_NE(error.find("VESK_HOME"), std::string::npos) << error;
    // An empty folder joined to the file name could mean the working directory or the root, so
    // both are checked.
    EXPECT_FALSE(std::filesystem::exists("procedure-data"));
    EXPECT_FALSE(std::filesystem::exists("/procedure-data"));
}

class StoreRuns : public CommandTest {
  protected:
    void SetUp() override {
        // Must come first: it creates the folder in.png is written to.
        CommandTest::SetUp();
        vesk::host::Raster r;
        r.width = r.height = 1;
        r.channels = 3;
        r.pixels = {255, 0, 0};
        std::string error;
        ASSERT_TRUE(vesk::host::save_png(path("in.png").string(), r, error)) << error;
    }
};

// Only the runs that read stored settings say that they could not.
TEST_F(StoreRuns, OnlyRunsThatReadTheStoreWarnThatItIsDamaged) {
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // vesk starts.
    std::ofstream(path("home/procedure-data")) << "not a store";
    // Pure red, which the plain fix leaves unsafe: status 1.
    EXPECT_EQ(vesk("run in.png -o out.png -q"), 1) << err;
    EXPECT_EQ(err, "");
    // The damage costs only a warning: the exit status is the same as without --last-values.
    EXPECT_EQ(vesk("run in.png -o out.png -q --last-values"), 1) << err;
    EXPECT_NE(err.find("stored settings ignored"), std::string::npos) << err;
}

// A plug-in storing too large a value is refused and told so; the next run still finds
// every other procedure's settings.
TEST_F(StoreRuns, ATooLargeValueCostsNoOtherSettings) {
    {
        // The same folder vesk() passes as VESK_HOME, so the test and the command share one store;
        // the block ends this one before the command runs.
        DataStore store(path("home").string());
        store.set("plug_in_vesk", value(20));
        std::string error;
        ASSERT_TRUE(store.save(error)) << error;
    }
    // The exit status is left unchecked; the test rests on stderr and on what the store holds
    // afterwards.
    vesk("run in.png -o out.png -q",
         "VESK_PLUGIN_PATH='" +
             std::filesystem::path(VESK_TEST_PROBE_PLUGIN).parent_path().string() +
             "' VESK_PROBE_STORE=" + std::to_string(limits::MAX_STORED_VALUE + 1));
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    std::vector<std::string> warnings;
    DataStore store(path("home").string(), &warnings);
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    EXPECT_NE(store.get("plug_in_vesk"), nullptr);
    EXPECT_EQ(store.get("probe"), nullptr);
}

} // namespace
