// Whole-file reads and writes for the host, and where the user's files go. Writes are atomic:
// the bytes go to a temporary file in the target's folder, which is synced and renamed over
// the target, so a reader sees the old file or the new one, never a part; on failure, or when
// the command is stopped by a signal, the temporary is removed. A target that is a symbolic
// link is written through: the file it leads to is replaced and the link kept. A replaced
// file keeps its permission bits.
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

// The file that writing to path reaches, its symbolic links followed, as write_file_atomic
// follows them: a link in a sticky shared folder (/tmp) only when the user or the folder's
// owner made it. False with the reason otherwise, so that a command refuses it before any work.
bool output_target(const std::string &path, std::string &target, std::string &reason);

// Fills the file through body, which returns false with a reason on failure.
using WriteBody = std::function<bool(FILE *file, std::string &reason)>;

// error reads "PATH: reason".
bool write_file_atomic(const std::string &path, const WriteBody &body, std::string &error);
bool write_file_atomic(const std::string &path, const std::vector<uint8_t> &bytes,
                       std::string &error);

// mkdir -p; error reads "PATH: reason".
bool make_folders(const std::string &path, std::string &error);

// The user's base folder for one kind of file, by the XDG rules: $variable when it holds an
// absolute path, else the home folder ($HOME when absolute, else the password database's)
// joined with below_home (".config", ".cache"); "" when there is no home folder.
std::string xdg_base_folder(const char *variable, const char *below_home);

// Grows the buffer of the pipe at fd to the most this process may ask for
// (/proc/sys/fs/pipe-max-size), so that a stream of large frames crosses it in fewer steps,
// each waking the other end once. Descriptors that are not pipes are left alone; a failure
// leaves the pipe as it was, which works as well, only slower.
void widen_pipe(int fd);

// FNV-1a over n bytes: enough to tell a damaged file from a whole one.
uint64_t checksum64(const uint8_t *p, size_t n);

} // namespace vesk::host

#endif
