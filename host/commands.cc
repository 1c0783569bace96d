#include "host/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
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

// Last: its macros (Status, None, True) must not reach the headers above.
#include <X11/Xlib.h>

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

// Lack of memory has one status and one shape of message wherever it strikes.
Failure no_memory(const std::string &file, const std::string &what) {
    return {2, file + ": not enough memory for " + what};
}

void warn(const std::string &message) {
    std::fprintf(stderr, "vesk: warning: %s\n", message.c_str());
}

std::string lower_extension(const std::string &path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// Where a path leads once every symbolic link on it is followed, even to a file that is not
// there yet.
fs::path resolved(fs::path p) {
    std::error_code ec;
    p = fs::absolute(p, ec);
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); hops++) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return fs::weakly_canonical(p, ec);
}

// By path, symbolic link or hard link.
bool same_file(const std::string &a, const std::string &b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    return resolved(a) == resolved(b);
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

std::vector<Procedure> procedures(std::vector<std::string> &warnings, double timeout_seconds = 0) {
    return query_all(plugin_folders(), warnings, query_timeout_ms(timeout_seconds));
}

// The plug-in that registers PROCEDURE; what the plug-ins had to say goes to warnings.
Procedure find_vesk(std::vector<std::string> &warnings, double timeout_seconds) {
    std::vector<Procedure> procs = procedures(warnings, timeout_seconds);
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
    explicit PluginQuery(double timeout_seconds)
        : answer_(std::async(std::launch::async, find_vesk, std::ref(warnings_), timeout_seconds)) {
    }
    Procedure get() {
        answer_.wait(); // the warnings say why, when no plug-in registers the procedure
        for (const std::string &w : warnings_)
            warn(w);
        return answer_.get();
    }

  private:
    std::vector<std::string> warnings_;
    std::future<Procedure> answer_;
};

// The image as the host holds it: one layer named after the file, top of an empty stack.
struct LoadedImage {
    int32_t image = -1, layer = -1;
    uint32_t width = 0, height = 0;
    ImageExtras extras; // what the outputs carry of the input besides its 8-bit pixels
};

// Makes the image and its layer for width x height pixels of the given channels, its pages
// populated for the pixels to be written; null and error when the host refuses, with
// out_of_memory telling whether for lack of memory.
uint8_t *make_image(HostCore &core, const std::string &name, uint32_t width, uint32_t height,
                    uint32_t channels, LoadedImage &li, std::string &error, bool &out_of_memory) {
    // The plug-in may make layers as large as the image it was given, however large.
    core.max_layer_pixels = std::max(core.max_layer_pixels, uint64_t(width) * height);
    li.width = width;
    li.height = height;
    li.image = core.create_image(width, height);
    errno = 0;
    li.layer = core.create_layer(li.image, name, width, height,
                                 channels == 4 ? RGBA_IMAGE : RGB_IMAGE, 100, NORMAL_MODE, error);
    out_of_memory = li.layer < 0 && errno == ENOMEM;
    if (li.layer < 0 || !core.add_layer(li.image, li.layer, 0, error))
        return nullptr;
    SharedBuffer &pixels = core.layer(li.layer)->pixels;
    populate_for_writing(pixels);
    return pixels.data();
}

Failure image_refused(const std::string &path, uint32_t width, uint32_t height,
                      const std::string &error, bool out_of_memory) {
    if (out_of_memory)
        return no_memory(path, std::to_string(width) + " x " + std::to_string(height) +
                                   " pixels (" + error + ")");
    return {2, path + ": " + error};
}

// Decodes the input straight into the layer's shared memory: no copy of the pixels. With
// opaque, an RGBA input becomes an RGB layer of its colours.
LoadedImage load_input(HostCore &core, const std::string &path, uint64_t max_pixels, bool opaque) {
    const std::string name = fs::path(path).filename().string();
    LoadedImage li;
    std::string host_error;
    bool out_of_memory = false;
    std::vector<uint8_t> with_alpha;
    auto storage = [&](uint32_t width, uint32_t height, uint32_t channels) -> uint8_t * {
        if (opaque && channels == 4) {
            with_alpha.resize(size_t(width) * height * 4);
            return with_alpha.data();
        }
        return make_image(core, name, width, height, channels, li, host_error, out_of_memory);
    };
    RasterView loaded;
    std::vector<std::string> warnings;
    std::string error;
    LoadOptions options;
    options.max_pixels = max_pixels;
    // A check writes no image: only a run keeps the input's metadata and 16-bit samples.
    options.keep_16_bit = !opaque;
    const bool loaded_ok =
        opaque ? load_png_into(path, options, storage, loaded, warnings, error)
               : load_png_into(path, options, storage, loaded, li.extras, warnings, error);
    if (!loaded_ok) {
        if (host_error.empty())
            throw Failure{2, error};
        throw image_refused(path, li.width, li.height, host_error, out_of_memory);
    }
    for (const std::string &w : warnings)
        warn(w);
    if (!with_alpha.empty()) {
        uint8_t *rgb =
            make_image(core, name, loaded.width, loaded.height, 3, li, host_error, out_of_memory);
        if (rgb == nullptr)
            throw image_refused(path, li.width, li.height, host_error, out_of_memory);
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

// A run the host could not fully serve did not do its work, whatever the plug-in says.
Failure refused(const std::vector<Refusal> &refusals, const std::string &procedure,
                const std::string &file) {
    for (const Refusal &r : refusals)
        if (r.out_of_memory)
            return no_memory(file, "what " + r.call + " asked of the host (" + r.why + ")");
    const Refusal &first = refusals.front();
    std::string more;
    if (refusals.size() > 1)
        more = " (and " + std::to_string(refusals.size() - 1) + " more refused calls)";
    return {1, file + ": " + procedure + " failed: the host refused " + first.call + ": " +
                   first.why + more};
}

// Runs the procedure on the image of file; throws unless it returned STATUS_SUCCESS and the
// host served every call it made.
void run_procedure(HostCore &core, const Procedure &proc, const std::vector<Value> &params,
                   double timeout_seconds, bool quiet, const std::string &file,
                   const char *cancel_hint) {
    TerminalProgress progress(!quiet);
    core.set_progress(&progress);
    RunOptions options;
    if (timeout_seconds > 0)
        options.timeout_ms = int(std::min(timeout_seconds * 1000, 2e9));
    RunResult result = run_plugin(core, proc.plugin_path, proc.def.name, params, options);
    progress.finish();
    core.set_progress(nullptr);
    if (!result.refusals.empty())
        throw refused(result.refusals, proc.def.name, file);
    if (result.timed_out)
        throw Failure{2, result.error}; // no verdict on the work, in run as in check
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

// Blackens into a new layer over the opaque colours of li, as check does: the layer then marks
// every unsafe pixel with alpha 255 and leaves every other one all zero.
const Layer &mark_unsafe(HostCore &core, const Procedure &proc, const LoadedImage &li, int standard,
                         double timeout_seconds, bool quiet, const std::string &file) {
    std::vector<Value> params =
        run_params(proc, {RUN_NONINTERACTIVE, li.image, li.layer, standard, 2, 1});
    run_procedure(core, proc, params, timeout_seconds, quiet, file, "");
    const Layer *marks = new_layer_of(core, li);
    if (marks == nullptr)
        throw Failure{2, proc.def.name + " made no mask layer"};
    return *marks;
}

// Pixels of a marking layer that the pass wrote: every other pixel stays all zero.
uint64_t marked_pixels(const Layer &marks) {
    uint64_t n = 0;
    const uint8_t *p = marks.pixels.data();
    size_t count = size_t(marks.width) * marks.height;
    for (size_t i = 0; i < count; i++, p += 4)
        n += (p[0] | p[1] | p[2] | p[3]) != 0;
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

// The layers of the image, top first, as they are written out.
std::vector<OutputLayer> output_layers(HostCore &core, const LoadedImage &li) {
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers;
    for (int32_t id : im->layers) {
        const Layer *l = core.layer(id);
        layers.push_back({l->name, layer_view(*l), l->opacity, l->visible});
        if (id == li.layer) // the input's layer, whose 16-bit samples outputs keep
            layers.back().deep = &li.extras.deep;
    }
    return layers;
}

// Pixels of the image as it is written (flattened) whose bytes differ from before, flattened a
// strip of rows at a time so that no second whole image is held.
uint64_t changed_pixels(const RasterView &before, const std::vector<OutputLayer> &now) {
    const uint32_t width = before.width, height = before.height, strip = 64;
    uint64_t n = 0;
    for (uint32_t y = 0; y < height; y += strip) {
        const uint32_t rows = std::min(strip, height - y);
        std::vector<OutputLayer> part = now;
        for (OutputLayer &l : part) {
            const size_t row = size_t(width) * l.raster.channels;
            l.raster =
                RasterView(width, rows, l.raster.channels, l.raster.pixels + y * row, rows * row);
        }
        const Raster flat = flatten(part, width, rows);
        const uint32_t c = before.channels;
        const uint8_t *a = before.pixels + size_t(y) * width * c;
        for (size_t i = 0, count = size_t(width) * rows; i < count; i++)
            n += flat.channels != c || std::memcmp(a + i * c, flat.pixels.data() + i * c, c) != 0;
    }
    return n;
}

struct Counts {
    uint64_t pixels = 0, changed = 0;
    std::optional<uint64_t> unsafe; // none when they could not be counted
};

// Counts the unsafe pixels among the colours of pixels with a check pass of its own.
uint64_t unsafe_in(const Procedure &proc, const RasterView &pixels, int standard,
                   double timeout_seconds, const std::string &file) {
    HostCore check;
    LoadedImage colours;
    std::string error;
    bool out_of_memory = false;
    uint8_t *rgb = make_image(check, fs::path(file).filename().string(), pixels.width,
                              pixels.height, 3, colours, error, out_of_memory);
    if (rgb == nullptr)
        throw image_refused(file, pixels.width, pixels.height, error, out_of_memory);
    for (size_t i = 0, n = size_t(pixels.width) * pixels.height; i < n; i++)
        std::memcpy(rgb + i * 3, pixels.pixels + i * pixels.channels, 3);
    return marked_pixels(mark_unsafe(check, proc, colours, standard, timeout_seconds, true, file));
}

// What a run did, from its facts: the input's pixels as they were before it, the image as it is
// now, and the layer the pass made, if any. That layer marks each unsafe pixel unless one could
// have stayed all zero in it (fully transparent, blackened); then, as in place, a check pass over
// the input's colours counts them. The work is done by then: a count that fails is a warning.
Counts count_pixels(const Procedure &proc, const RasterView &before, HostCore &core,
                    const LoadedImage &li, const Layer *pass_layer, int standard,
                    double timeout_seconds, const std::string &file) {
    Counts counts;
    counts.pixels = uint64_t(before.width) * before.height;
    counts.changed = changed_pixels(before, output_layers(core, li));
    bool marks_all = pass_layer != nullptr;
    for (size_t i = 3; before.channels == 4 && i < before.size && marks_all; i += 4)
        marks_all = before.pixels[i] != 0;
    if (marks_all) {
        counts.unsafe = marked_pixels(*pass_layer);
        return counts;
    }
    try {
        counts.unsafe = unsafe_in(proc, before, standard, timeout_seconds, file);
    } catch (const Failure &f) {
        warn("the unsafe pixels were not counted: " + f.message);
    } catch (const std::bad_alloc &) {
        warn("the unsafe pixels were not counted: " + no_memory(file, "a check pass").message);
    }
    return counts;
}

void save_output(HostCore &core, const LoadedImage &li, const std::string &path, unsigned threads,
                 bool quiet) {
    TerminalProgress bar(!quiet);
    SaveOptions opt = save_options(path, threads, bar);
    opt.chunks = &li.extras.chunks; // the input's metadata
    const Image *im = core.image(li.image);
    std::vector<OutputLayer> layers = output_layers(core, li);
    std::string error;
    bool ok = lower_extension(path) == ".ora"
                  ? save_ora(path, layers, im->width, im->height, opt, error)
                  : save_flattened_png(path, layers, im->width, im->height, opt, error);
    if (!ok)
        throw Failure{2, error};
}

void save_mask(const Layer &mask, const std::string &path, unsigned threads, bool quiet,
               const std::vector<PngChunk> *chunks = nullptr) {
    TerminalProgress bar(!quiet);
    SaveOptions opt = save_options(path, threads, bar);
    opt.chunks = chunks; // the input's metadata: the mask's colours are in its colour space
    std::string error;
    if (!save_png(path, layer_view(mask), opt, error))
        throw Failure{2, error};
}

void save_store(DataStore &store) {
    std::string error;
    if (!store.save(error))
        warn("settings not stored: " + error);
}

// Bytes that are not UTF-8 (in a file name) become U+FFFD rather than end the command.
std::string json_text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// What the command prints on stdout; a summary that cannot be written is a failure.
void print_summary(const std::string &text) {
    errno = 0;
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout))
        throw Failure{2, std::string("cannot write to standard output: ") +
                             std::strerror(errno != 0 ? errno : EIO)};
}

int fail(const Failure &f, bool json) {
    std::fprintf(stderr, "vesk: %s\n", f.message.c_str());
    if (json) {
        std::fputs(json_text({{"error", f.message}, {"status", f.status}}).c_str(), stdout);
        std::fflush(stdout);
    }
    return f.status;
}

// Runs a command's body: its failures, lack of memory included, end it with their status.
template <typename Body> int guarded(const std::string &file, bool json, Body body) {
    try {
        return body();
    } catch (const Failure &f) {
        return fail(f, json);
    } catch (const std::bad_alloc &) {
        return fail(no_memory(file, "the work on it"), json);
    }
}

// A dialog needs a display that answers, which is known before the plug-in starts.
void check_display() {
    const char *name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        throw Failure{2,
                      "--interactive shows a dialog and needs a display, but DISPLAY is not set"};
    Display *display = XOpenDisplay(name);
    if (display == nullptr)
        throw Failure{2, std::string("--interactive shows a dialog, but the display '") + name +
                             "' cannot be opened"};
    XCloseDisplay(display);
}

// Counts and reports the unsafe pixels: 0 when there are none, 1 when there are some.
int check_image(const CheckConfig &c) {
    if (!c.mask.empty())
        check_output(c.mask, c.input, "mask", {".png"});
    PluginQuery query(c.timeout_seconds);
    HostCore core; // a check stores nothing
    // The test looks at colour only: check an opaque copy.
    LoadedImage li = load_input(core, c.input, c.max_pixels, true);
    Procedure proc = query.get();
    const Layer &marks =
        mark_unsafe(core, proc, li, c.standard, c.timeout_seconds, c.quiet, c.input);
    uint64_t unsafe = marked_pixels(marks);
    uint64_t total = uint64_t(li.width) * li.height;
    if (!c.mask.empty())
        save_mask(marks, c.mask, c.threads, c.quiet);
    if (c.json) {
        nlohmann::json j = {{"input", c.input},
                            {"standard", c.standard == 1 ? "pal" : "ntsc"},
                            {"unsafe_pixels", unsafe},
                            {"pixels", total}};
        if (!c.mask.empty())
            j["mask"] = c.mask;
        print_summary(json_text(j));
    } else {
        print_summary(std::to_string(unsafe) + " of " + std::to_string(total) +
                      " pixels unsafe for " + STANDARD_NAMES[c.standard] + "\n");
    }
    return unsafe == 0 ? 0 : 1;
}

} // namespace

int run_command(const RunConfig &c) {
    return guarded(c.input, c.json, [&] {
        check_output(c.output, c.input, "output", {".png", ".ora"});
        if (!c.mask.empty()) {
            if (!c.new_layer && c.kind == RunKind::NonInteractive)
                throw Failure{2, "--mask needs a new layer, not --in-place"};
            check_output(c.mask, c.input, "mask", {".png"});
            if (same_file(c.mask, c.output))
                throw Failure{2, c.mask + ": the mask would overwrite the output"};
        }
        if (c.kind == RunKind::Interactive)
            check_display();
        PluginQuery query(c.timeout_seconds);
        HostCore core;
        LoadedImage li = load_input(core, c.input, c.max_pixels, false);
        Procedure proc = query.get();

        std::vector<std::string> warnings;
        DataStore store(DataStore::default_folder(),
                        c.kind == RunKind::NonInteractive ? nullptr : &warnings);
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

        // The input as it was, kept by lending it: the host never writes a lent buffer again.
        SharedBuffer kept;
        std::string error;
        if (!core.read_rect(li.layer, false, {0, 0, int32_t(li.width), int32_t(li.height)}, kept,
                            error))
            throw image_refused(c.input, li.width, li.height, error, errno == ENOMEM);
        const Layer &input_layer = *core.layer(li.layer);
        const RasterView before(li.width, li.height, input_layer.bpp, kept.data(), kept.size());

        int32_t run_mode = c.kind == RunKind::Interactive  ? RUN_INTERACTIVE
                           : c.kind == RunKind::LastValues ? RUN_WITH_LAST_VALS
                                                           : RUN_NONINTERACTIVE;
        std::vector<Value> params = run_params(
            proc, {run_mode, li.image, li.layer, c.standard, c.action, c.new_layer ? 1 : 0});
        try {
            run_procedure(core, proc, params,
                          c.kind == RunKind::Interactive ? 0 : c.timeout_seconds, c.quiet, c.input,
                          c.kind == RunKind::Interactive ? " (the dialog was cancelled or closed)"
                                                         : "");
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
        // Settings chosen in a dialog or stored earlier may change the image in place: the work
        // is kept all the same.
        if (!c.mask.empty() && mask == nullptr)
            warn("the run changed the image in place, so there is no mask to write to " + c.mask);
        // Counted while the output is written, which reads the same pixels and takes longer.
        std::future<Counts> counted = std::async(std::launch::async, [&] {
            return count_pixels(proc, before, core, li, mask, standard, c.timeout_seconds, c.input);
        });
        save_output(core, li, c.output, c.threads, c.quiet);
        if (mask != nullptr && !c.mask.empty())
            save_mask(*mask, c.mask, c.threads, c.quiet, &li.extras.chunks);
        Counts counts = counted.get();

        if (c.json) {
            nlohmann::json j = {{"input", c.input},
                                {"output", c.output},
                                {"standard", standard == 1 ? "pal" : "ntsc"},
                                {"action", ACTION_KEYS[action]},
                                {"target", mask ? "new-layer" : "in-place"},
                                {"unsafe_pixels", nullptr},
                                {"changed_pixels", counts.changed},
                                {"pixels", counts.pixels}};
            if (counts.unsafe)
                j["unsafe_pixels"] = *counts.unsafe;
            if (mask)
                j["layer"] = mask->name;
            if (mask && !c.mask.empty())
                j["mask"] = c.mask;
            print_summary(json_text(j));
        } else {
            print_summary(
                std::to_string(counts.changed) + " of " + std::to_string(counts.pixels) +
                " pixels changed (" + STANDARD_NAMES[standard] + ", " + ACTION_NAMES[action] +
                "), " + (mask ? "into new layer \"" + mask->name + "\"" : "in place") +
                (counts.unsafe ? "; " + std::to_string(*counts.unsafe) + " were unsafe" : "") +
                "\n");
        }
        return 0;
    });
}

int check_command(const CheckConfig &c) {
    return guarded(c.input, c.json, [&] {
        try {
            return check_image(c);
        } catch (const Failure &f) {
            throw Failure{2, f.message}; // a check that could not run is an error, never a verdict
        }
    });
}

namespace {

const char *type_name(int32_t type) {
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

std::string padded(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width + 1 - text.size(), ' ');
}

int list_procedures(bool json) {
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
        print_summary(list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        return 0;
    }
    std::string text = procs.empty() ? "no procedures registered\n" : "";
    for (const Procedure &p : procs) {
        text += p.def.name + "\n  menu path:   " + p.def.menu_path +
                "\n  image types: " + p.def.image_types + "\n  plug-in:     " + p.plugin_path +
                "\n  parameters:\n";
        for (const auto &d : p.def.params)
            text +=
                "    " + padded(type_name(d.type), 8) + padded(d.name, 12) + d.description + "\n";
        text += "  return values: " + std::to_string(p.def.return_vals.size()) + "\n";
    }
    print_summary(text);
    return 0;
}

} // namespace

int procedures_command(bool json) {
    return guarded("the plug-ins", json, [&] { return list_procedures(json); });
}

} // namespace vesk::host
