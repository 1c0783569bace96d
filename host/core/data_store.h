// The per-procedure data store that lets plug-ins keep settings between runs of the command.
//
// One file holds every key. It is read once when opened; changes are written back by save(),
// which takes a lock, merges the changed keys into what is on disk then, and replaces the file
// atomically (temporary file, then rename), so that concurrent runs neither lose each other's
// keys nor leave a half-written file. A damaged or unreadable file is reported once, to a
// caller that asks, and treated as empty. A value is refused when it is stored if the reader
// would refuse it, so one bad value never costs every procedure its settings.
#ifndef VESK_HOST_DATA_STORE_H
#define VESK_HOST_DATA_STORE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk::host {

class DataStore {
  public:
    // The folder: $VESK_HOME, else $XDG_CONFIG_HOME/vesk, else ~/.config/vesk by the XDG rules
    // (see xdg_base_folder); "" when there is no home folder: nothing is read or kept.
    static std::string default_folder();

    // Reads folder/procedure-data if it exists; warnings (at most one) are appended when given.
    explicit DataStore(std::string folder, std::vector<std::string> *warnings = nullptr);

    const std::vector<uint8_t> *get(const std::string &key) const;
    // False, with why in error when given, for a value larger than limits::MAX_STORED_VALUE.
    bool set(const std::string &key, std::vector<uint8_t> value, std::string *error = nullptr);
    static bool value_fits(size_t size, std::string &why);
    bool dirty() const { return !changed_.empty(); }
    const std::string &path() const { return path_; }

    // Writes the changed keys back; false and error when the file cannot be written.
    bool save(std::string &error);

    // The file format, exposed for tests and tools.
    static std::vector<uint8_t> encode(const std::map<std::string, std::vector<uint8_t>> &data);
    // False with a reason when the bytes are not a whole, undamaged store.
    static bool decode(const std::vector<uint8_t> &bytes,
                       std::map<std::string, std::vector<uint8_t>> &data, std::string &why);

    // The largest file the reader accepts, and so the writer too (a value larger than
    // limits::MAX_STORED_VALUE is refused by both likewise).
    static constexpr size_t MAX_FILE = 16u << 20;

  private:
    std::string folder_, path_;
    std::map<std::string, std::vector<uint8_t>> data_;
    std::set<std::string> changed_;
};

} // namespace vesk::host

#endif
