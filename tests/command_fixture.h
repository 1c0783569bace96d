// A folder of its own for each test, with its own data store, in which the vesk command runs
// end to end. Needs VESK_TEST_COMMAND, the path of the command.
#ifndef VESK_TESTS_COMMAND_FIXTURE_H
#define VESK_TESTS_COMMAND_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "host/image/image_files.h"

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A one-pixel RGB PNG at p, an input for runs whose result does not matter.
inline bool write_pixel_png(const std::filesystem::path &p, std::string &error) {
    vesk::host::Raster r;
    r.width = r.height = 1;
    r.channels = 3;
    r.pixels = {1, 2, 3};
    return vesk::host::save_png(p.string(), r, error);
}

class CommandTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-command-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path path(const std::string &name) const { return dir_ / name; }

    // Runs vesk in the folder with args (already quoted as needed), VESK_HOME=<folder>/home and
    // env prepended, its address space limited to memory_kb when that is set; keeps what it
    // printed in out and err, and returns its exit status.
    int vesk(const std::string &args, const std::string &env = "", long memory_kb = 0) {
        std::string limit = memory_kb > 0 ? "ulimit -v " + std::to_string(memory_kb) + " && " : "";
        std::string cmd = "cd '" + dir_.string() + "' && " + limit + "VESK_HOME='" +
                          path("home").string() + "' " + env + " '" + VESK_TEST_COMMAND + "' " +
                          args + " >" + stdout_to + " 2>stderr <" + stdin_from;
        int rc = std::system(cmd.c_str());
        out = slurp(path("stdout"));
        err = slurp(path("stderr"));
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    std::filesystem::path dir_;
    std::string stdout_to = "stdout";     // where vesk's stdout goes, in the folder
    std::string stdin_from = "/dev/null"; // where its stdin comes from
    std::string out, err;
};

#endif
