// Whole-file reads and writes for the host. Writes are atomic: the bytes go to a temporary
// file in the target's folder, which is synced and renamed over the target, so a reader sees
// the old file or the new one, never a part; on failure the temporary is removed.
#ifndef VESK_HOST_FILE_UTIL_H
#define VESK_HOST_FILE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vesk::host {

// Reads at most max bytes; false with errno-style err (EFBIG when larger than max).
bool read_file(const std::string &path, std::vector<uint8_t> &out, size_t max, int &err);

// Fills the file through body, which returns false with a reason on failure.
using WriteBody = std::function<bool(FILE *file, std::string &reason)>;

// error reads "PATH: reason".
bool write_file_atomic(const std::string &path, const WriteBody &body, std::string &error);
bool write_file_atomic(const std::string &path, const std::vector<uint8_t> &bytes,
                       std::string &error);

// mkdir -p; error reads "PATH: reason".
bool make_folders(const std::string &path, std::string &error);

} // namespace vesk::host

#endif
