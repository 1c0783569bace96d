// Environment variables set for the scope of a test; processes started meanwhile see them.
#ifndef VESK_TESTS_SCOPED_ENV_H
#define VESK_TESTS_SCOPED_ENV_H

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct ScopedEnv {
    std::vector<std::string> names;
    ScopedEnv(std::initializer_list<std::pair<const char *, std::string>> vars) {
        for (const auto &[name, value] : vars) {
            ::setenv(name, value.c_str(), 1);
            names.push_back(name);
        }
    }
    ~ScopedEnv() {
        for (const std::string &n : names)
            ::unsetenv(n.c_str());
    }
};

#endif
