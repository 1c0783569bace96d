/*
 * Keeps named byte values in one checksummed file. The constructor loads the whole file into a
 * map; get and set work on that map in memory, and set also notes the key as changed. Nothing
 * reaches the disk until save, which takes a lock, reads the file again, lays the changed keys
 * over it and replaces it. encode and decode hold the two directions of the format and must change
 * together.
 */
#include "host/core/data_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/file_util.h"
#include "hostlib/limits.h"
#include "hostlib/unique_fd.h"

namespace vesk::host {

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'S', 'K', 'D', 'A', 'T', '1'};

// Least significant byte first whatever the machine's order: 0x01020304 is appended as 04 03 02
// 01. get_le reads it back.
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

uint64_t get_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

constexpr const char *NO_FOLDER =
    "no folder for stored settings (HOME is not set and the password database names no home "
    "folder; set VESK_HOME)";

std::string DataStore::default_folder() {
    // An empty VESK_HOME counts as unset. Its value is the folder itself, whereas the XDG base
    // gets /vesk appended; an empty base stays empty rather than turning into /vesk at the root.
    if (const char *home = std::getenv("VESK_HOME"); home != nullptr && *home != '\0')
        return home;
    std::string base = xdg_base_folder("XDG_CONFIG_HOME", ".config");
    return base.empty() ? "" : base + "/vesk";
}

// Layout: magic, 32-bit record count, then each key and value behind its 32-bit length, then a
// 64-bit checksum. An empty store takes 8 + 4 + 8 = 20 bytes; one record with a 2-byte key and a
// 3-byte value adds 4 + 2 + 4 + 3, making 33.
std::vector<uint8_t> DataStore::encode(const std::map<std::string, std::vector<uint8_t>> &data) {
    std::vector<uint8_t> b(MAGIC, MAGIC + sizeof MAGIC);
    put32(b, uint32_t(data.size()));
    for (const auto &[key, value] : data) {
        put32(b, uint32_t(key.size()));
        b.insert(b.end(), key.begin(), key.end());
        put32(b, uint32_t(value.size()));
        b.insert(b.end(), value.begin(), value.end());
    }
    // Taken before its own bytes are appended, so it covers the magic, the count and every record,
    // as decode expects.
    uint64_t sum = checksum64(b.data(), b.size());
    for (int i = 0; i < 8; i++)
        b.push_back(uint8_t(sum >> (8 * i)));
    return b;
}

bool DataStore::decode(const std::vector<uint8_t> &bytes,
                       std::map<std::string, std::vector<uint8_t>> &data, std::string &why) {
    data.clear();
    // The size test comes first: it lets memcmp read 8 bytes and keeps the subtraction for body
    // from wrapping.
    if (bytes.size() < sizeof MAGIC + 4 + 8 || std::memcmp(bytes.data(), MAGIC, 8) != 0) {
        why = "not a data store file";
        return false;
    }
    size_t body = bytes.size() - 8;
    if (checksum64(bytes.data(), body) != get_le(bytes.data() + body, 8)) {
        why = "damaged (checksum mismatch)";
        return false;
    }
    size_t pos = sizeof MAGIC;
    // Steps over n bytes of the body, or gives null and stays put. pos never passes body, so body
    // - pos cannot wrap, and a huge length read from the file is refused without overflow.
    auto take = [&](size_t n) -> const uint8_t * {
        if (n > body - pos)
            return nullptr;
        const uint8_t *p = bytes.data() + pos;
        pos += n;
        return p;
    };
    // Cannot be null: the size test above left at least these four bytes between the magic and the
    // checksum.
    const uint8_t *p = take(4);
    uint32_t count = uint32_t(get_le(p, 4));
    for (uint32_t i = 0; i < count; i++) {
        // Each step runs only if the one before it succeeded, so a null anywhere ends as a null v
        // and fails the test below. An empty value is valid.
        const uint8_t *kl = take(4);
        const uint8_t *k = kl ? take(get_le(kl, 4)) : nullptr;
        const uint8_t *vl = k ? take(4) : nullptr;
        uint64_t vn = vl ? get_le(vl, 4) : 0;
        const uint8_t *v = vl && vn <= limits::MAX_STORED_VALUE ? take(vn) : nullptr;
        if (v == nullptr && !(vl && vn == 0)) {
            why = "damaged (a record runs past the end of the file)";
            data.clear();
            return false;
        }
        data[std::string(reinterpret_cast<const char *>(k), get_le(kl, 4))] =
            std::vector<uint8_t>(v, v + vn);
    }
    if (pos != body) {
        why = "damaged (bytes left over after the last record)";
        data.clear();
        return false;
    }
    return true;
}

static bool read_store(const std::string &path, std::map<std::string, std::vector<uint8_t>> &data,
                       std::string &why) {
    std::vector<uint8_t> bytes;
    int err = 0;
    // When reading fails for a reason other than a missing file, data is left as the caller passed
    // it.
    if (!read_file(path, bytes, DataStore::MAX_FILE, err)) {
        if (err == ENOENT) {
            data.clear();
            return true; // nothing stored yet
        }
        why = err == EFBIG ? "too large" : std::strerror(err);
        return false;
    }
    return DataStore::decode(bytes, data, why);
}

// path_ is built from folder_ because the parameter has already been moved from; this relies on
// folder_ being declared before path_. With no folder, get and set still work in memory, but save
// fails once something has changed.
DataStore::DataStore(std::string folder, std::vector<std::string> *warnings)
    : folder_(std::move(folder)), path_(folder_.empty() ? "" : folder_ + "/procedure-data") {
    if (path_.empty()) {
        if (warnings != nullptr)
            warnings->push_back(std::string(NO_FOLDER) + "; stored settings ignored");
        return;
    }
    std::string why;
    if (!read_store(path_, data_, why) && warnings != nullptr)
        warnings->push_back(path_ + ": " + why + "; stored settings ignored");
}

// The pointer leads into data_. Adding other keys leaves it valid, but setting the same key again
// changes the vector behind it.
const std::vector<uint8_t> *DataStore::get(const std::string &key) const {
    auto it = data_.find(key);
    return it == data_.end() ? nullptr : &it->second;
}

bool DataStore::value_fits(size_t size, std::string &why) {
    if (size <= limits::MAX_STORED_VALUE)
        return true;
    why = "a stored value of " + std::to_string(size) + " bytes is more than the " +
          std::to_string(limits::MAX_STORED_VALUE) + " bytes the data store keeps";
    return false;
}

bool DataStore::set(const std::string &key, std::vector<uint8_t> value, std::string *error) {
    std::string why;
    if (!value_fits(value.size(), why)) {
        if (error != nullptr)
            *error = why;
        return false;
    }
    data_[key] = std::move(value);
    // Marked even when the new value equals the old one, so save will write it.
    changed_.insert(key);
    return true;
}

bool DataStore::save(std::string &error) {
    if (changed_.empty())
        return true;
    if (path_.empty()) {
        error = NO_FOLDER;
        return false;
    }
    if (!make_folders(folder_, error))
        return false;
    // The lock serialises read-merge-replace among concurrent runs.
    std::string lock_path = folder_ + "/procedure-data.lock";
    // The lock has a file of its own because save replaces the data file: a lock on that would
    // stay with the replaced file, and the next run would lock a different one.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        error = lock_path + ": " + std::strerror(errno);
        return false;
    }
    // A signal can interrupt the wait; only other errors give up.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = lock_path + ": " + std::strerror(errno);
            return false;
        }
    }
    std::map<std::string, std::vector<uint8_t>> merged;
    std::string why;
    if (!read_store(path_, merged, why))
        merged.clear(); // already reported when opened, or damaged since: replace it
    // Only keys set here are laid over the file. If this run changed A while another saved B, both
    // survive; if both changed A, the later save wins.
    for (const std::string &key : changed_)
        merged[key] = data_[key];
    std::vector<uint8_t> bytes = encode(merged);
    // A larger file would read back as damaged and lose every key: keep the old one instead.
    if (bytes.size() > MAX_FILE) {
        error = path_ + ": the data store would grow past " + std::to_string(MAX_FILE) + " bytes";
        return false;
    }
    if (!write_file_atomic(path_, bytes, error))
        return false;
    // Cleared only after the write succeeded, so a failed save can be tried again with the same
    // keys.
    changed_.clear();
    return true;
}

} // namespace vesk::host
