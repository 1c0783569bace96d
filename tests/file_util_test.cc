// Atomic writes over files that are already there, through symbolic links, and where the
// user's files go when the environment says little.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/file_util.h"
#include "host/core/data_store.h"
#include "host/plugins/plugin_db.h"
#include "tests/command_fixture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesk::host::write_file_atomic;

// Checks what write_file_atomic leaves on disk: contents, permission bits, owner, links and no
// stray temporaries. Each write test builds its files in a TempDir of its own, calls write, then
// reads the result back with slurp and mode_of. The folder tests change the process's own
// environment through Environment, whose destructor has to put it back before the next test runs.
// The last test widens a pipe and an ordinary file, and asks the kernel what became of them.
mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The temporary stream closes at the end of its statement, so the text is in the file before chmod
// takes write permission away, as 0444 does. chmod also sets the exact bits, whatever the umask. A
// failed ASSERT leaves only this helper, not the test that called it.
void make_file(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool write(const std::string &path, const std::string &text, std::string &error) {
    return write_file_atomic(path, std::vector<uint8_t>(text.begin(), text.end()), error);
}

TEST(AtomicWrite, AReplacedFileKeepsItsPermissionBits) {
    // 0444 matters most for an ordinary user: opening the old file for writing would fail, yet the
    // replacement must succeed.
    for (mode_t mode : {0600, 0640, 0604, 0755, 0444}) {
        TempDir dir;
        make_file(dir / "out", "old", mode);
        std::string error;
        ASSERT_TRUE(write(dir / "out", "new", error)) << error;
        EXPECT_EQ(slurp(dir / "out"), "new");
        EXPECT_EQ(mode_of(dir / "out"), mode) << std::oct << mode;
    }
    TempDir dir; // a new file: what the umask allows
    // A new file asks for 0666, and 0666 without the bits of 027 is 0640. The umask belongs to the
    // whole process, so the write is checked with EXPECT, which goes on to the line that restores
    // it.
    mode_t old = ::umask(027);
    std::string error;
    EXPECT_TRUE(write(dir / "out", "new", error)) << error;
    ::umask(old);
    EXPECT_EQ(mode_of(dir / "out"), 0640u);
}

// Root replacing another user's file leaves it that user's, in that user's group.
TEST(AtomicWrite, AReplacedFileKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    TempDir dir;
    make_file(dir / "out", "old", 0640);
    // User and group get different numbers, so that mixing up the two would show. chown takes
    // plain numbers, so no such account has to exist.
    ASSERT_EQ(::chown((dir / "out").c_str(), 12345, 23456), 0);
    std::string error;
    ASSERT_TRUE(write(dir / "out", "new", error)) << error;
    struct stat st;
    ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The link stays a link, to the same name; the file it leads to is replaced.
TEST(AtomicWrite, ASymbolicLinkIsWrittenThrough) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links; // name, what it holds
        std::string target;                                     // the file written
        bool exists;
    };
    // A relative link is resolved from the folder that holds it. In the chain, "out" leads to
    // "middle" and that to "sub/real"; in the dangling case the folder exists but the file does
    // not, so the write has to create it there.
    const Case cases[] = {
        {"relative", {{"out", "real"}}, "real", true},
        {"absolute", {{"out", "@/real"}}, "real", true},
        {"into a folder", {{"out", "sub/real"}}, "sub/real", true},
        {"a chain", {{"out", "middle"}, {"middle", "sub/real"}}, "sub/real", true},
        {"dangling", {{"out", "sub/new"}}, "sub/new", false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        fs::create_directories(dir.path / "sub");
        if (c.exists)
            make_file(dir / c.target, "old", 0600);
        for (const auto &[name, to] : c.links) {
            // A leading @ stands for the test's folder, whose path is known only at run time:
            // "@/real" becomes that path followed by "/real".
            std::string held = to[0] == '@' ? dir.path.string() + to.substr(1) : to;
            fs::create_symlink(held, dir.path / name);
        }
        std::string error;
        ASSERT_TRUE(write(dir / "out", "new", error)) << c.what << ": " << error;
        // is_symlink looks at the link itself, while slurp on "out" reads through it. Reading the
        // target by its own name as well shows that the text went to the right file.
        EXPECT_TRUE(fs::is_symlink(dir.path / "out")) << c.what;
        EXPECT_EQ(slurp(dir / "out"), "new") << c.what;
        EXPECT_EQ(slurp(dir / c.target), "new") << c.what;
        if (c.exists) {
            EXPECT_EQ(mode_of(dir / c.target), 0600u) << c.what;
        }
        // The search goes into subfolders because a temporary may lie beside the target in "sub"
        // rather than beside the link.
        for (const auto &e : fs::recursive_directory_iterator(dir.path)) // no temporary left
            EXPECT_NE(e.path().extension(), ".tmp") << c.what << ": " << e.path();
    }
}

TEST(AtomicWrite, ALoopOfLinksIsRefused) {
    TempDir dir;
    fs::create_symlink("b", dir.path / "a");
    fs::create_symlink("a", dir.path / "b");
    std::string error;
    EXPECT_FALSE(write(dir / "a", "new", error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // Only the two links remain, so the refusal left no new file and replaced neither link.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a", "b"}));
}

// Another user's link in a sticky, world-writable folder is not followed, as open() would not.
TEST(AtomicWrite, AStrangersLinkInASharedFolderIsRefused) {
    TempDir dir;
    fs::create_directories(dir.path / "shared");
    // chmod sets the sticky and write bits explicitly, since the umask would strip some of them
    // when the folder is created.
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    make_file(dir / "mine", "old", 0600);
    fs::create_symlink(dir / "mine", dir.path / "shared/out");
    // The link's owner must differ from whoever runs the test, so a process that is itself 12345
    // uses 12346. lchown changes the link and not "mine", and a group of -1 stays as it is.
    uid_t stranger = ::geteuid() == 12345 ? 12346 : 12345;
    if (::lchown((dir / "shared/out").c_str(), stranger, gid_t(-1)) != 0)
        GTEST_SKIP() << "cannot give a link to another user here";
    std::string error;
    EXPECT_FALSE(write(dir / "shared/out", "new", error));
    EXPECT_NE(error.find("shared folder"), std::string::npos) << error;
    EXPECT_EQ(slurp(dir / "mine"), "old");
}

// Sets environment variables for its lifetime, then puts them back.
class Environment {
  public:
    // Copies the old value before changing it, because setenv may invalidate the pointer from
    // getenv.
    void set(const char *name, std::optional<std::string> value) {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Undoes the newest change first, so a name set twice ends at its first value. If VESK_HOME
    // was A, then unset, then "/v", this unsets it and then sets A again.
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
    }

  private:
    // An empty optional means the variable was not set, which is different from set to "".
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(UserFolders, FollowTheXdgRules) {
    const std::string passwd_home = ::getpwuid(::getuid())->pw_dir;
    using Opt = std::optional<std::string>;
    struct Case {
        Opt xdg, home;
        std::string expected;
    };
    // A relative or empty XDG value falls back to HOME, and a relative, empty or unset HOME falls
    // back to the password entry. The slash ending "/h/" is not doubled.
    const Case cases[] = {
        {"/x/config", "/h", "/x/config"},
        {"relative/config", "/h", "/h/.config"},
        {"", "/h", "/h/.config"},
        {std::nullopt, "/h/", "/h/.config"},
        {std::nullopt, std::nullopt, passwd_home + "/.config"},
        {"relative", "", passwd_home + "/.config"},
        {std::nullopt, "relative-home", passwd_home + "/.config"},
    };
    for (const Case &c : cases) {
        Environment env;
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(vesk::host::xdg_base_folder("XDG_CONFIG_HOME", ".config"), c.expected)
            << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

// The settings store and the plug-in registry never land under the current folder.
TEST(UserFolders, TheStoreAndTheRegistryFindAHomeWithoutHOME) {
    const std::string passwd_home = ::getpwuid(::getuid())->pw_dir;
    Environment env;
    env.set("VESK_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", "config");
    env.set("XDG_CACHE_HOME", "cache");
    EXPECT_EQ(vesk::host::DataStore::default_folder(), passwd_home + "/.config/vesk");
    EXPECT_EQ(vesk::host::registry_path(), passwd_home + "/.cache/vesk/plugin-registry");
    env.set("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(vesk::host::registry_path(), "/c/vesk/plugin-registry");
    // VESK_HOME wins even though XDG_CACHE_HOME is still "/c", and it is used as it stands, with
    // no "vesk" folder added.
    env.set("VESK_HOME", "/v");
    EXPECT_EQ(vesk::host::DataStore::default_folder(), "/v");
    EXPECT_EQ(vesk::host::registry_path(), "/v/plugin-registry");
}

} // namespace

// A pipe grows to the system's most (a frame of 1080p is six of the default 64 KiB buffers'
// worth per wake-up); anything else is left as it was.
TEST(Pipes, APipeGrowsToTheMostItMayHave) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Both ends share one buffer, so a size read at one end shows what widening the other did.
    const int before = ::fcntl(fds[0], F_GETPIPE_SZ);
    vesk::host::widen_pipe(fds[1]);
    int most = 0;
    if (FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        EXPECT_EQ(std::fscanf(f, "%d", &most), 1);
        std::fclose(f);
    }
    // If the limit cannot be read, most stays 0 and the pipe is expected to keep its size.
    if (most > before)
        EXPECT_GT(::fcntl(fds[0], F_GETPIPE_SZ), before);
    else
        EXPECT_EQ(::fcntl(fds[0], F_GETPIPE_SZ), before);
    ::close(fds[0]);
    ::close(fds[1]);
    TempDir dir;
    const int file = ::open((dir / "plain").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    vesk::host::widen_pipe(file); // no pipe: nothing to do, and nothing fails
    EXPECT_EQ(::fcntl(file, F_GETPIPE_SZ), -1);
    ::close(file);
}
