// What the probe plug-in reports of its processes, and whether a process has ended.
#ifndef VESK_TESTS_PROCESS_PROBE_H
#define VESK_TESTS_PROCESS_PROBE_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/types.h>
#include <thread>
#include <vector>

// The process ids in the probe's file, waiting up to a few seconds for it to appear.
inline std::vector<pid_t> read_pids(const std::filesystem::path &file) {
    for (int i = 0; i < 500 && !std::filesystem::exists(file); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// True once pid is gone or a zombie, waiting up to a few seconds: a killed orphan may linger
// until whoever adopts it reaps it. The wait only keeps a failing test from hanging.
inline bool process_ends(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#endif
