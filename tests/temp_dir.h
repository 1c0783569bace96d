// A new folder under the system's temporary folder for the lifetime of the object.
#ifndef VESK_TESTS_TEMP_DIR_H
#define VESK_TESTS_TEMP_DIR_H

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
    // The names of what the folder holds, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(path))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

#endif
