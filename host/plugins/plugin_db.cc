/*
 * Builds the list of procedures the plug-ins offer, querying only executables whose answer is not
 * already held in a registry file. An entry counts while the file's absolute path, size and
 * modification time still match; the other files are queried together and all answers are merged
 * in folder and path order. Failures are stored beside registrations, with the time limit they
 * failed under. The registry is written back only after an entry was stored or dropped, and one
 * that does not decode is treated as empty.
 */
#include "host/plugins/plugin_db.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "host/base/file_util.h"
#include "host/base/install_layout.h"
#include "host/plugins/plugin_process.h"
#include "hostlib/wire.h"

namespace vesk::host {

namespace fs = std::filesystem;

namespace {

// 2: entries may be failures. Any other registry is a cache gone stale, asked again.
constexpr char REGISTRY_MAGIC[8] = {'V', 'E', 'S', 'K', 'R', 'E', 'G', '2'};

// The registry's key for the file at path, as it is now; false when it cannot be read.
bool identify(const std::string &path, Registration &reg) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    reg.path = path;
    reg.size = uint64_t(st.st_size);
    // Seconds and nanoseconds are joined into one number, 5 s and 20 ns giving 5000000020, so that
    // two writes within one second can still be told apart.
    reg.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool same_file(const Registration &a, const Registration &b) {
    return a.path == b.path && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

std::map<std::string, Registration> load_registry(const std::string &path) {
    std::map<std::string, Registration> known;
    std::vector<uint8_t> bytes;
    std::vector<Registration> entries;
    int err = 0;
    // An empty path stands for no registry. That, an unreadable file and a rejected one all end in
    // an empty map, which makes query_all ask every plug-in.
    if (path.empty() || !read_file(path, bytes, MAX_REGISTRY_FILE, err) ||
        !decode_registry(bytes, entries))
        return known;
    for (Registration &e : entries)
        known[e.path] = std::move(e);
    return known;
}

// Best effort, like any cache: a registry that cannot be written is asked again next time.
void save_registry(const std::string &path, const std::map<std::string, Registration> &known) {
    std::vector<Registration> entries;
    for (const auto &[key, reg] : known)
        entries.push_back(reg);
    std::vector<uint8_t> bytes = encode_registry(entries);
    std::string error;
    // decode_registry refuses anything above this size, so a larger file would be written only to
    // be ignored.
    if (bytes.size() <= MAX_REGISTRY_FILE &&
        make_folders(fs::path(path).parent_path().string(), error))
        write_file_atomic(path, bytes, error);
}

// One executable found in the folders, and what it registered or why it did not.
struct Candidate {
    std::string path; // as found, for messages and runs
    // Its path is the absolute one used as registry key, while the path above may be relative to
    // the working directory.
    Registration reg;
    bool remembered = false;
    // Set only when remembered is false; get() may be called on it just once.
    std::future<bool> queried;
    std::string error;
};

} // namespace

std::vector<std::string> plugin_folders() {
    std::vector<std::string> out;
    if (const char *env = std::getenv("VESK_PLUGIN_PATH"); env != nullptr && *env != '\0') {
        std::string s = env;
        size_t start = 0;
        while (start <= s.size()) {
            size_t colon = s.find(':', start);
            if (colon == std::string::npos)
                colon = s.size();
            if (colon > start)
                out.push_back(s.substr(start, colon - start));
            start = colon + 1;
        }
        return out;
    }
    if (std::string folder = installed_plugin_folder(); !folder.empty())
        out.push_back(folder);
    return out;
}

// A set VESK_HOME wins over the cache folder. The result is empty when no base folder is known,
// and query_all then neither reads nor writes a registry.
std::string registry_path() {
    if (const char *home = std::getenv("VESK_HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/plugin-registry";
    std::string base = xdg_base_folder("XDG_CACHE_HOME", ".cache");
    return base.empty() ? "" : base + "/vesk/plugin-registry";
}

// The layout is magic, entry count, entries, then a checksum of all bytes before it.
// decode_registry reads the same fields in the same order, so the two must change together.
std::vector<uint8_t> encode_registry(const std::vector<Registration> &entries) {
    wire::Writer w;
    for (char c : REGISTRY_MAGIC)
        w.u8(uint8_t(c));
    w.u32(uint32_t(entries.size()));
    for (const Registration &e : entries) {
        w.str(e.path).u64(e.size).u64(uint64_t(e.mtime_ns)).str(e.failure);
        w.u32(uint32_t(e.failed_within_ms)).u32(uint32_t(e.procs.size()));
        for (const protocol::ProcedureDefinition &p : e.procs)
            protocol::write_procedure(w, p);
    }
    std::vector<uint8_t> b = w.data();
    uint64_t sum = checksum64(b.data(), b.size());
    // Lowest byte first, whatever the machine's own order: a sum of 0x0102 is stored as 02, 01 and
    // six zeros.
    for (int i = 0; i < 8; i++)
        b.push_back(uint8_t(sum >> (8 * i)));
    return b;
}

bool decode_registry(const std::vector<uint8_t> &bytes, std::vector<Registration> &entries) {
    entries.clear();
    // The least size is magic plus checksum, 16 bytes, which keeps the subtractions below from
    // wrapping around.
    if (bytes.size() < sizeof REGISTRY_MAGIC + 8 || bytes.size() > MAX_REGISTRY_FILE ||
        std::memcmp(bytes.data(), REGISTRY_MAGIC, sizeof REGISTRY_MAGIC) != 0)
        return false;
    size_t body = bytes.size() - 8;
    uint64_t sum = 0;
    for (int i = 0; i < 8; i++)
        sum |= uint64_t(bytes[body + i]) << (8 * i);
    // Checked before any field is read, so a cut or damaged file is turned away as a whole.
    if (checksum64(bytes.data(), body) != sum)
        return false;
    wire::Reader r(bytes.data() + sizeof REGISTRY_MAGIC, body - sizeof REGISTRY_MAGIC);
    uint32_t count = r.u32();
    if (!r.limit(count, MAX_REGISTRY_ENTRIES))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        Registration e;
        e.path = r.str(MAX_REGISTRY_PATH);
        e.size = r.u64();
        e.mtime_ns = int64_t(r.u64());
        e.failure = r.str(MAX_REGISTRY_PATH);
        // The field is stored unsigned; capping it keeps the conversion to int from giving a
        // negative limit.
        e.failed_within_ms = int(std::min<uint32_t>(r.u32(), INT32_MAX));
        uint32_t n = r.u32();
        if (!r.limit(n, MAX_REGISTERED_PROCEDURES) || e.path.empty() || e.path[0] != '/')
            return false;
        for (uint32_t k = 0; k < n; k++) {
            protocol::ProcedureDefinition p;
            if (!protocol::read_procedure(r, p) || p.name.empty()) {
                entries.clear();
                return false;
            }
            e.procs.push_back(std::move(p));
        }
        entries.push_back(std::move(e));
    }
    if (!r.finish()) {
        entries.clear();
        return false;
    }
    return true;
}

// Zero, negative and NaN values all fail the comparison and get the default limit.
int query_timeout_ms(double timeout_seconds) {
    return timeout_seconds > 0 ? timeout_ms_of(timeout_seconds) : QUERY_TIMEOUT_MS;
}

std::vector<Procedure> query_all(const std::vector<std::string> &folders,
                                 std::vector<std::string> &warnings, int timeout_ms,
                                 const std::string &registry) {
    std::map<std::string, Registration> known = load_registry(registry);
    std::vector<Candidate> found;
    for (const std::string &folder : folders) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const fs::directory_entry &e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file() && ::access(e.path().c_str(), X_OK) == 0)
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path &file : files) {
            Candidate c;
            c.path = file.string();
            // The key is made absolute so that an entry is found again from another working
            // directory.
            if (!identify(fs::absolute(file, ec).string(), c.reg))
                continue;
            // A failure recorded under 30000 ms still stands for a limit of 10000, but is asked
            // again for 60000.
            auto it = known.find(c.reg.path);
            // A failure is remembered as a registration is; a longer time limit asks again.
            c.remembered =
                it != known.end() && same_file(it->second, c.reg) &&
                (it->second.failure.empty() || it->second.failed_within_ms >= timeout_ms);
            if (c.remembered)
                c.reg = it->second;
            found.push_back(std::move(c));
        }
    }
    // The plug-ins not remembered are asked all at once: one that hangs costs its time limit
    // once, not once per plug-in.
    for (Candidate &c : found)
        if (!c.remembered)
            c.queried = std::async(std::launch::async | std::launch::deferred, [&c, timeout_ms] {
                // Each task writes only to its own Candidate through a reference, so found must
                // not grow or move once these start.
                return query_plugin(c.path, c.reg.procs, c.error, timeout_ms);
            });

    bool changed = false;
    std::vector<Procedure> procs;
    // Goes by the order found, not the order in which queries finish, so timing cannot change
    // which plug-in wins a name.
    for (Candidate &c : found) {
        if (c.remembered && !c.reg.failure.empty())
            continue; // said when it failed
        if (!c.remembered) {
            // Waits for the query, or runs it here if the library deferred it; procs and error may
            // be read only after this.
            if (!c.queried.get()) {
                warnings.push_back(c.error +
                                   "; it is left out until it changes or is given more time");
                c.reg.procs.clear();
                c.reg.failure = c.error;
                c.reg.failed_within_ms = timeout_ms;
                // The size and time stored were taken before the query, so a file replaced while
                // it was being asked no longer matches and is dropped by the sweep below.
                known[c.reg.path] = c.reg;
                changed = true;
                continue;
            }
            known[c.reg.path] = c.reg;
            changed = true;
        }
        for (const protocol::ProcedureDefinition &d : c.reg.procs)
            if (find_procedure(procs, d.name) == nullptr)
                procs.push_back({d, c.path});
    }
    // Forget files that are gone or changed, wherever they were found.
    for (auto it = known.begin(); it != known.end();) {
        Registration now;
        if (identify(it->first, now) && same_file(it->second, now)) {
            ++it;
        } else {
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
            it = known.erase(it);
            changed = true;
        }
    }
    if (changed && !registry.empty())
        save_registry(registry, known);
    return procs;
}

// Returns null for an unknown name, which query_all uses to keep the first of two equal names; a
// found pointer lasts only while procs is unchanged.
const Procedure *find_procedure(const std::vector<Procedure> &procs, const std::string &name) {
    for (const Procedure &p : procs)
        if (p.def.name == name)
            return &p;
    return nullptr;
}

} // namespace vesk::host
