// What a plug-in process gets from its host: no descriptor of the host's but its end of the
// connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hostlib/host.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string kVesk = VESK_TEST_COMMAND;
const std::string kSample = VESK_TEST_SAMPLE;

class PluginLifetime : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vesk-lifetime-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Descriptors ---------------------------------------------------------------------------

// The descriptor numbers of a "descriptors:" line of the faulty plug-in, or "none".
std::string descriptor_numbers(const std::string &stderr_text) {
    size_t at = stderr_text.find("descriptors:");
    if (at == std::string::npos)
        return "none";
    std::istringstream line(stderr_text.substr(at + 12, stderr_text.find('\n', at) - at - 12));
    std::string numbers, item;
    while (line >> item)
        numbers += (numbers.empty() ? "" : " ") + item.substr(0, item.find('='));
    return numbers;
}

// The vesk command, started with nothing open but stdin, stdout and stderr, and the extra
// descriptors given (left open across exec, as a careless parent would).
TEST_F(PluginLifetime, HoldsNoDescriptorOfTheHostButItsConnection) {
    struct Case {
        const char *what;
        std::vector<int> inherited;
    };
    const Case cases[] = {
        {"a command started clean", {}},
        {"a command whose parent left descriptors open", {4, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err_path = (dir_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        for (int fd : c.inherited)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> env_text = {"VESK_HOME=" + (dir_ / "home").string(),
                                             "VESK_PLUGIN_PATH=" +
                                                 std::string(VESK_TEST_FAULTY_DIR),
                                             "VESK_FAULT=fds", "PATH=/usr/bin:/bin"};
        std::vector<char *> env;
        for (std::string &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        const std::string out = (dir_ / "out.png").string();
        std::vector<std::string> args_text = {kVesk, "run", kSample, "-o", out, "-q"};
        std::vector<char *> args;
        for (std::string &a : args_text)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(::posix_spawn(&pid, kVesk.c_str(), &actions, nullptr, args.data(), env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string err = slurp(err_path);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
        EXPECT_EQ(descriptor_numbers(err), "0 1 2 3") << err;
        EXPECT_NE(err.find(" 3=socket:"), std::string::npos) << err;
    }
}

} // namespace
