#include "host/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "host/data_store.h"
#include "host/host_core.h"
#include "host/image_files.h"
#include "host/plugin_db.h"
#include "host/plugin_process.h"
#include "host/progress.h"
#include "hostlib/host.h"

namespace vesk::host {

namespace fs = std::filesystem;
using protocol::Value;

namespace {

constexpr const char *PROCEDURE = "plug_in_vesk";
constexpr size_t SETTINGS_SIZE = 20; // the plug-in's record: five 32-bit integers
const char *const STANDARD_NAMES[] = {"NTSC", "PAL"};
const char *const ACTION_NAMES[] = {"reduce luminance", "reduce saturation", "blacken"};
const char *const ACTION_KEYS[] = {"luminance", "saturation", "blacken"};

// A refusal that ends the command with its exit status; the message is printed once, at the
// top, as "vesk: message".
struct Failure {
    int status;
    std::string message;
};

void warn(const std::string &message) {
    std::fprintf(stderr, "vesk: warning: %s\n", message.c_str());
}

std::string lower_extension(const std::string &path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

bool same_file(const std::string &a, const std::string &b) {
    std::error_code ec;
    if (fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Refuses an output that cannot be written, before any work is done.
void check_output(const std::string &path, const std::string &input, const char *what,
                  std::initializer_list<const char *> extensions) {
    std::string ext = lower_extension(path);
    bool known =
        std::any_of(extensions.begin(), extensions.end(), [&](const char *e) { return ext == e; });
    if (!known) {
        std::string list;
        for (const char *e : extensions)
            list += std::string(list.empty() ? "" : " or ") + e;
        throw Failure{2, path + ": unknown " + what + " extension (use " + list + ")"};
    }
    if (same_file(input, path))
        throw Failure{2, path + ": the " + std::string(what) + " would overwrite the input"};
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty())
        parent = ".";
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0)
        throw Failure{2, path + ": folder " + parent.string() + ": " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode))
        throw Failure{2, path + ": " + parent.string() + " is not a folder"};
    if (::access(parent.c_str(), W_OK) != 0)
        throw Failure{2, path + ": folder " + parent.string() + " is not writable"};
    std::error_code ec;
    if (fs::is_directory(path, ec))
        throw Failure{2, path + ": is a folder"};
}

std::vector<Procedure> procedures(std::vector<std::string> &warnings) {
    return query_all(plugin_folders(), warnings);
}

// The plug-in that registers PROCEDURE; what the plug-ins had to say goes to warnings.
Procedure find_vesk(std::vector<std::string> &warnings) {
    std::vector<Procedure> procs = procedures(warnings);
    const Procedure *p = find_procedure(procs, PROCEDURE);
    if (p == nullptr) {
        std::string where;
        for (const std::string &f : plugin_folders())
            where += (where.empty() ? "" : ", ") + f;
        throw Failure{2, std::string("no plug-in registers ") + PROCEDURE + " (searched " +
                             (where.empty() ? "nothing" : where) + ")"};
    }
    return *p;
}

// Asks the plug-ins what they register while the caller decodes its input, which takes far
// longer; get() gives the procedure, or throws what find_vesk threw.
class PluginQuery {
  public:
    PluginQuery() : answer_(std::async(std::launch::async, find_vesk, std::ref(warnings_))) {}
    Procedure get() {
        Procedure p = answer_.get();
        for (const std::string &w : warnings_)
            warn(w);
        return p;
    }

  private:
    std::vector<std::string> warnings_;
    std::future<Procedure> answer_;
};

// The image as the host holds it: one layer named after the file, top of an empty stack.
struct LoadedImage {
    int32_t image = -1, layer = -1;
    uint32_t width = 0, height = 0;
};

// Makes the image and its layer for width x height pixels of the given channels, its pages
// populated for the pixels to be written; null and error when the host refuses.
uint8_t *make_image(HostCore &core, const std::string &name, uint32_t width, uint32_t height,
                    uint32_t channels, LoadedImage &li, std::string &error) {
    // The plug-in may make layers as large as the image it was given, however large.
    core.max_layer_pixels = std::max(core.max_layer_pixels, uint64_t(width) * height);
    li.width = width;
    li.height = height;
    li.image = core.create_image(width, height);
    li.layer = core.create_layer(li.image, name, width, height,
                                 channels == 4 ? RGBA_IMAGE : RGB_IMAGE, 100, NORMAL_MODE, error);
    if (li.layer < 0 || !core.add_layer(li.image, li.layer, 0, error))
        return nullptr;
    SharedBuffer &pixels = core.layer(li.layer)->pixels;
    populate_for_writing(pixels);
    return pixels.data();
}

// Decodes the input straight into the layer's shared memory: no copy of the pixels. With
// opaque, an RGBA input becomes an RGB layer of its colours.
LoadedImage load_input(HostCore &core, const std::string &path, uint64_t max_pixels, bool opaque) {
    const std::string name = fs::path(path).filename().string();
    LoadedImage li;
    std::string host_error;
    std::vector<uint8_t> with_alpha;
    auto storage = [&](uint32_t width, uint32_t height, uint32_t channels) -> uint8_t * {
        if (opaque && channels == 4) {
            with_alpha.resize(size_t(width) * height * 4);
            return with_alpha.data();
        }
        return make_image(core, name, width, height, channels, li, host_error);
    };
    RasterView loaded;
    std::vector<std::string> warnings;
    std::string error;
    LoadOptions options;
    options.max_pixels = max_pixels;
    if (!load_png_into(path, options, storage, loaded, warnings, error))
        throw Failure{2, host_error.empty() ? error : host_error};
    for (const std::string &w : warnings)
        warn(w);
    if (!with_alpha.empty()) {
        uint8_t *rgb = make_image(core, name, loaded.width, loaded.height, 3, li, host_error);
        if (rgb == nullptr)
            throw Failure{2, host_error};
        for (size_t i = 0, n = size_t(loaded.width) * loaded.height; i < n; i++)
            std::memcpy(rgb + i * 3, with_alpha.data() + i * 4, 3);
    }
    return li;
}

RasterView layer_view(const Layer &l) {
    return RasterView(l.width, l.height, l.bpp, l.pixels.data(), l.pixels.size());
}

// The run's parameters, typed by the procedure's own table and filled by position.
std::vector<Value> run_params(const Procedure &proc, const std::vector<int32_t> &ints) {
    std::vector<Value> params;
    for (size_t i = 0; i < proc.def.params.size() && i < ints.size(); i++) {
        Value v;
        v.type = proc.def.params[i].type;
        v.i = ints[i];
        if (protocol::value_kind(v.type) != protocol::ValueKind::Integer)
            throw Failure{2, proc.def.name + ": parameter " + proc.def.params[i].name +
                                 " is not an integer"};
        params.push_back(v);
    }
    return params;
}

const char *status_name(int32_t status) {
    switch (status) {
    case STATUS_EXECUTION_ERROR: return "an execution error";
    case STATUS_CALLING_ERROR: return "a calling error";
    case STATUS_PASS_THROUGH: return "pass-through";
    case STATUS_SUCCESS: return "success";
    default: return "an unknown status";
    }
}

// Runs the procedure; throws unless it returned STATUS_SUCCESS.
void run_procedure(HostCore &core, const Procedure &proc, const std::vector<Value> &params,
                   double timeout_seconds, bool quiet, const char *cancel_hint) {
    TerminalProgress progress(!quiet);
    core.set_progress(&progress);
    RunOptions options;
    if (timeout_seconds > 0)
        options.timeout_ms = int(std::min(timeout_seconds * 1000, 2e9));
    RunResult result = run_plugin(core, proc.plugin_path, proc.def.name, params, options);
    progress.finish();
    core.set_progress(nullptr);
    if (!result.ok)
        throw Failure{1, result.error};
    if (result.returns.empty() || result.returns[0].type != PARAM_STATUS)
        throw Failure{1, proc.def.name + " returned no status"};
    int32_t status = result.returns[0].i;
    if (status != STATUS_SUCCESS)
        throw Failure{1, proc.def.name + " returned " + status_name(status) + cancel_hint};
}

// The layer the pass added on top, if any.
const Layer *new_layer_of(HostCore &core, const LoadedImage &li) {
    const Image *im = core.image(li.image);
    if (im == nullptr || im->layers.empty() || im->layers[0] == li.layer)
        return nullptr;
    return core.layer(im->layers[0]);
}

// Pixels that differ from the ones the latest undo step would bring back.
uint64_t changed_pixels(const HostCore &core, const Layer &now) {
    const SharedBuffer *before = core.undo_pixels(now.id);
    if (before == nullptr || before->size() != now.pixels.size())
        return 0; // nothing was merged in
    uint64_t n = 0;
    const uint8_t *a = now.pixels.data();
    const uint8_t *b = before->data();
    size_t count = size_t(now.width) * now.height;
    for (size_t i = 0; i < count; i++, a += now.bpp, b += now.bpp)
        n += std::memcmp(a, b, now.bpp) != 0;
    return n;
}

// Pixels of a mask layer that the pass wrote: every other pixel stays all zero.
uint64_t mask_pixels(const Layer &mask, bool opaque_only) {
    uint64_t n = 0;
    const uint8_t *p = mask.pixels.data();
    size_t count = size_t(mask.width) * mask.height;
    for (size_t i = 0; i < count; i++, p += 4)
        n += opaque_only ? p[3] == 255 : (p[0] | p[1] | p[2] | p[3]) != 0;
    return n;
}

// The bar of the pass is complete by now: writing shows one of its own.
SaveOptions save_options(const std::string &path, unsigned threads, TerminalProgress &bar) {
    SaveOptions opt;
    opt.threads = threads;
    bar.init("Writing " + fs::path(path).filename().string());
    opt.progress = [&bar](uint64_t done, uint64_t rows) { bar.update(double(done) / rows); };
    return opt;
}

void save_output(HostCore &core, const LoadedImage &li, const std::string &path, unsigned threads,
                 bool quiet) {
    TerminalProgress bar(!quiet);
    const SaveOptions opt = save_options(path, threads, bar);
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers;
    for (int32_t id : im->layers) {
        const Layer *l = core.layer(id);
        layers.push_back({l->name, layer_view(*l), l->opacity, l->visible});
    }
    std::string error;
    bool ok = lower_extension(path) == ".ora"
                  ? save_ora(path, layers, im->width, im->height, opt, error)
                  : save_flattened_png(path, layers, im->width, im->height, opt, error);
    if (!ok)
        throw Failure{2, error};
}

void save_mask(const Layer &mask, const std::string &path, unsigned threads, bool quiet) {
    TerminalProgress bar(!quiet);
    const SaveOptions opt = save_options(path, threads, bar);
    std::string error;
    if (!save_png(path, layer_view(mask), opt, error))
        throw Failure{2, error};
}

void save_store(DataStore &store) {
    std::string error;
    if (!store.save(error))
        warn("settings not stored: " + error);
}

int fail(const Failure &f) {
    std::fprintf(stderr, "vesk: %s\n", f.message.c_str());
    return f.status;
}

} // namespace

int run_command(const RunConfig &c) {
    try {
        check_output(c.output, c.input, "output", {".png", ".ora"});
        if (!c.mask.empty()) {
            if (!c.new_layer && c.kind == RunKind::NonInteractive)
                throw Failure{2, "--mask needs a new layer, not --in-place"};
            check_output(c.mask, c.input, "mask", {".png"});
        }
        if (c.kind == RunKind::Interactive) {
            const char *display = std::getenv("DISPLAY");
            if (display == nullptr || *display == '\0')
                throw Failure{2, "--interactive shows a dialog and needs a display, but DISPLAY "
                                 "is not set"};
        }
        PluginQuery query;
        HostCore core;
        LoadedImage li = load_input(core, c.input, c.max_pixels, false);
        Procedure proc = query.get();

        std::vector<std::string> warnings;
        DataStore store(DataStore::default_folder(), &warnings);
        for (const std::string &w : warnings)
            warn(w);
        // The plug-in reads only a record of its own size; say why another one is not used.
        const std::vector<uint8_t> *stored = store.get(PROCEDURE);
        if (c.kind != RunKind::NonInteractive && stored != nullptr &&
            stored->size() != SETTINGS_SIZE)
            warn(store.path() + ": the stored settings of " + PROCEDURE + " are " +
                 std::to_string(stored->size()) + " bytes, not " + std::to_string(SETTINGS_SIZE) +
                 "; stored settings ignored");
        core.set_store(&store);

        int32_t run_mode = c.kind == RunKind::Interactive  ? RUN_INTERACTIVE
                           : c.kind == RunKind::LastValues ? RUN_WITH_LAST_VALS
                                                           : RUN_NONINTERACTIVE;
        std::vector<Value> params = run_params(
            proc, {run_mode, li.image, li.layer, c.standard, c.action, c.new_layer ? 1 : 0});
        try {
            run_procedure(
                core, proc, params, c.kind == RunKind::Interactive ? 0 : c.timeout_seconds, c.quiet,
                c.kind == RunKind::Interactive ? " (the dialog was cancelled or closed)" : "");
        } catch (const Failure &) {
            save_store(store); // a cancelled dialog still keeps its settings
            throw;
        }
        save_store(store);

        // What the settings were, as the plug-in stored or was given them.
        int standard = c.standard, action = c.action;
        if (c.kind != RunKind::NonInteractive) {
            const std::vector<uint8_t> *rec = store.get(PROCEDURE);
            if (rec != nullptr && rec->size() == SETTINGS_SIZE) {
                int32_t f[5];
                std::memcpy(f, rec->data(), sizeof f);
                standard = f[2] == 1 ? 1 : 0;
                action = f[3] >= 0 && f[3] <= 2 ? f[3] : 0;
            }
        }

        const Layer *mask = new_layer_of(core, li);
        if (!c.mask.empty() && mask == nullptr)
            throw Failure{2, "--mask needs a new layer, but the run changed the image in place"};
        // Counted while the output is written, which reads the same pixels and takes longer.
        std::future<uint64_t> counted = std::async(std::launch::async, [&] {
            return mask ? mask_pixels(*mask, false) : changed_pixels(core, *core.layer(li.layer));
        });
        save_output(core, li, c.output, c.threads, c.quiet);
        if (mask != nullptr && !c.mask.empty())
            save_mask(*mask, c.mask, c.threads, c.quiet);
        uint64_t changed = counted.get();

        uint64_t total = uint64_t(li.width) * li.height;
        if (c.json) {
            nlohmann::json j = {{"input", c.input},
                                {"output", c.output},
                                {"standard", standard == 1 ? "pal" : "ntsc"},
                                {"action", ACTION_KEYS[action]},
                                {"target", mask ? "new-layer" : "in-place"},
                                {"changed_pixels", changed},
                                {"pixels", total}};
            if (mask)
                j["layer"] = mask->name;
            if (!c.mask.empty())
                j["mask"] = c.mask;
            std::printf("%s\n", j.dump().c_str());
        } else {
            std::printf("%llu of %llu pixels changed (%s, %s), %s\n", (unsigned long long)changed,
                        (unsigned long long)total, STANDARD_NAMES[standard], ACTION_NAMES[action],
                        mask ? ("into new layer \"" + mask->name + "\"").c_str() : "in place");
        }
        return 0;
    } catch (const Failure &f) {
        return fail(f);
    }
}

int check_command(const CheckConfig &c) {
    try {
        if (!c.mask.empty())
            check_output(c.mask, c.input, "mask", {".png"});
        PluginQuery query;
        HostCore core; // a check stores nothing
        // The test looks at colour only: check an opaque copy.
        LoadedImage li = load_input(core, c.input, c.max_pixels, true);
        Procedure proc = query.get();
        std::vector<Value> params =
            run_params(proc, {RUN_NONINTERACTIVE, li.image, li.layer, c.standard, 2, 1});
        run_procedure(core, proc, params, c.timeout_seconds, c.quiet, "");
        const Layer *mask = new_layer_of(core, li);
        if (mask == nullptr)
            throw Failure{2, proc.def.name + " made no mask layer"};
        uint64_t unsafe = mask_pixels(*mask, true);
        uint64_t total = uint64_t(li.width) * li.height;
        if (!c.mask.empty())
            save_mask(*mask, c.mask, c.threads, c.quiet);
        if (c.json)
            std::printf("%s\n", nlohmann::json{{"input", c.input},
                                               {"standard", c.standard == 1 ? "pal" : "ntsc"},
                                               {"unsafe_pixels", unsafe},
                                               {"pixels", total}}
                                    .dump()
                                    .c_str());
        else
            std::printf("%llu of %llu pixels unsafe for %s\n", (unsigned long long)unsafe,
                        (unsigned long long)total, STANDARD_NAMES[c.standard]);
        return unsafe == 0 ? 0 : 1;
    } catch (const Failure &f) {
        // A check that could not run is an error, never a verdict.
        return fail({2, f.message});
    }
}

static const char *type_name(int32_t type) {
    switch (type) {
    case PARAM_INT32: return "INT32";
    case PARAM_INT16: return "INT16";
    case PARAM_INT8: return "INT8";
    case PARAM_FLOAT: return "FLOAT";
    case PARAM_STRING: return "STRING";
    case PARAM_IMAGE: return "IMAGE";
    case PARAM_LAYER: return "LAYER";
    case PARAM_CHANNEL: return "CHANNEL";
    case PARAM_DRAWABLE: return "DRAWABLE";
    case PARAM_STATUS: return "STATUS";
    default: return "?";
    }
}

int procedures_command(bool json) {
    std::vector<std::string> warnings;
    std::vector<Procedure> procs = procedures(warnings);
    for (const std::string &w : warnings)
        warn(w);
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const Procedure &p : procs) {
            nlohmann::json params = nlohmann::json::array();
            for (const auto &d : p.def.params)
                params.push_back({{"type", type_name(d.type)},
                                  {"name", d.name},
                                  {"description", d.description}});
            list.push_back({{"name", p.def.name},
                            {"menu_path", p.def.menu_path},
                            {"image_types", p.def.image_types},
                            {"blurb", p.def.blurb},
                            {"plugin", p.plugin_path},
                            {"params", params},
                            {"return_values", p.def.return_vals.size()}});
        }
        std::printf("%s\n", list.dump(2).c_str());
        return 0;
    }
    if (procs.empty())
        std::printf("no procedures registered\n");
    for (const Procedure &p : procs) {
        std::printf("%s\n  menu path:   %s\n  image types: %s\n  plug-in:     %s\n  parameters:\n",
                    p.def.name.c_str(), p.def.menu_path.c_str(), p.def.image_types.c_str(),
                    p.plugin_path.c_str());
        for (const auto &d : p.def.params)
            std::printf("    %-8s %-12s %s\n", type_name(d.type), d.name.c_str(),
                        d.description.c_str());
        std::printf("  return values: %zu\n", p.def.return_vals.size());
    }
    return 0;
}

} // namespace vesk::host
