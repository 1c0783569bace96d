// Which chunks of an input PNG its outputs carry: a table of the known kinds, the PNG rule of
// the safe-to-copy bit for the rest, and one bound on the data kept.
#include "host/image/png_metadata.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vesk::host {

namespace {

// Decides chunk by chunk what metadata of a PNG is carried to the outputs, and gathers what is
// left out into one warning. Each chunk passes through begin, then add for its data, then end with
// the checksum's verdict; finish comes last and moves the kept chunks out. Between begin and end,
// into_ points at the buffer being filled, and is null when the chunk is refused. The header and
// palette are held only so that finish can rewrite the background colour.
enum class Kind {
    BeforeImageOnce, // at most one, before the image data
    Once,            // at most one, anywhere
    Many,
    Folded, // into the pixels: nothing to carry, nothing lost
    Left,   // never carried
};

struct Rule {
    // Four letters and the terminator, so that rule_of can compare it as a string.
    char type[5];
    Kind kind;
    const char *why = nullptr; // for Left
};

const char *const FRAMES = "an animation's frames: only its still image is kept";
const char *const COLOURS = "colours the filter may have changed";

const Rule RULES[] = {
    {"gAMA", Kind::BeforeImageOnce},
    {"cHRM", Kind::BeforeImageOnce},
    {"sRGB", Kind::BeforeImageOnce},
    {"iCCP", Kind::BeforeImageOnce},
    {"cICP", Kind::BeforeImageOnce},
    {"mDCV", Kind::BeforeImageOnce},
    {"cLLI", Kind::BeforeImageOnce},
    {"pHYs", Kind::BeforeImageOnce},
    {"sCAL", Kind::BeforeImageOnce},
    {"oFFs", Kind::BeforeImageOnce},
    {"pCAL", Kind::BeforeImageOnce},
    {"bKGD", Kind::BeforeImageOnce},
    {"eXIf", Kind::Once},
    {"tIME", Kind::Once},
    {"tEXt", Kind::Many},
    {"zTXt", Kind::Many},
    {"iTXt", Kind::Many},
    {"tRNS", Kind::Folded},
    {"sBIT", Kind::Left, "a corrected pixel uses every bit"},
    {"hIST", Kind::Left, COLOURS},
    {"sPLT", Kind::Left, COLOURS},
    {"acTL", Kind::Left, FRAMES},
    {"fcTL", Kind::Left, FRAMES},
    {"fdAT", Kind::Left, FRAMES},
};

std::string type_name(uint32_t type) {
    return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

// Bit 5 of the type's first letter, set in lower case: 'I' (0x49) of IDAT is critical, 't' (0x74)
// of tEXt is not.
bool is_critical(uint32_t type) {
    return (type & 0x20000000) == 0;
}

// The same bit of the last letter, consulted only for types that RULES lacks.
bool safe_to_copy(uint32_t type) {
    return (type & 0x20) != 0;
}

const Rule *rule_of(const std::string &name) {
    for (const Rule &r : RULES)
        if (name == r.type)
            return &r;
    return nullptr;
}

uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

} // namespace

// Groups names under one reason, compared by text, and lists a name once per reason. The group
// holds the reason's pointer, so the text must live until finish. When memory runs out, only the
// mention in the warning is lost.
void PngChunkKeeper::drop(const std::string &name, const char *why) noexcept {
    try {
        auto same = std::find_if(dropped_.begin(), dropped_.end(),
                                 [&](const Dropped &d) { return std::strcmp(d.why, why) == 0; });
        if (same == dropped_.end())
            dropped_.push_back({{name}, why});
        else if (std::find(same->names.begin(), same->names.end(), name) == same->names.end())
            same->names.push_back(name);
    } catch (const std::bad_alloc &) {
    }
}

bool PngChunkKeeper::begin(uint32_t type, uint32_t length) noexcept {
    into_ = nullptr;
    // Remembered for end, which names the chunk if its checksum fails.
    type_ = type;
    const std::string name = type_name(type);
    if (name == "IHDR" || name == "PLTE") {
        std::vector<uint8_t> &to = name == "IHDR" ? header_ : palette_;
        to.clear();
        // 256 palette entries of 3 bytes, 768 in all; a longer claim is refused before memory is
        // reserved.
        if (length > 3 * 256)
            return false;
        try {
            to.reserve(length);
        } catch (const std::bad_alloc &) {
            return false;
        }
        into_ = &to;
        return true;
    }
    // Set before the critical return below, since IDAT is itself critical; later chunks are then
    // known to follow image data.
    if (name == "IDAT")
        image_seen_ = true;
    if (is_critical(type))
        return false;

    const Rule *rule = rule_of(name);
    const Kind kind = rule != nullptr ? rule->kind : safe_to_copy(type) ? Kind::Many : Kind::Left;
    if (kind == Kind::Folded)
        return false;
    if (kind == Kind::Left) {
        drop(name,
             rule != nullptr ? rule->why : "unknown, and not safe to copy into a changed image");
        return false;
    }
    if (kind == Kind::BeforeImageOnce && image_seen_) {
        drop(name, "out of place, after the image data");
        return false;
    }
    // A chunk that end removed as damaged no longer counts, so a later intact one of its type can
    // still be kept.
    if (kind != Kind::Many && std::any_of(kept_.begin(), kept_.end(),
                                          [&](const PngChunk &c) { return c.type == name; })) {
        drop(name, "allowed once, and already given");
        return false;
    }
    // Measured against the room left, so kept_bytes_ never passes the limit and no sum can
    // overflow.
    if (length > METADATA_LIMIT - kept_bytes_) {
        // Static because the dropped group keeps the pointer after this call returns.
        static const std::string beyond = "beyond the " + std::to_string(METADATA_LIMIT >> 20) +
                                          " MiB of metadata kept from one image";
        drop(name, beyond.c_str());
        return false;
    }
    try {
        kept_.push_back({name, {}, image_seen_});
        kept_.back().data.reserve(length);
    } catch (const std::bad_alloc &) {
        drop(name, "no memory to keep it");
        return false;
    }
    kept_bytes_ += length;
    into_ = &kept_.back().data;
    return true;
}

void PngChunkKeeper::add(const uint8_t *data, size_t n) noexcept {
    if (into_ != nullptr)
        into_->insert(into_->end(), data, data + n); // within the length reserved
}

void PngChunkKeeper::end(bool intact) noexcept {
    // The header and palette stay whatever the checksum says; only a metadata chunk is taken back.
    const bool kept = into_ != nullptr && into_ != &header_ && into_ != &palette_;
    into_ = nullptr;
    if (!kept || intact)
        return;
    // Gives the room back before the data goes, so that later chunks can use it.
    kept_bytes_ -= kept_.back().data.size();
    kept_.pop_back();
    drop(type_name(type_), "damaged: its checksum does not match");
}

std::vector<PngChunk> PngChunkKeeper::finish(const std::string &path,
                                             std::vector<std::string> &warnings) {
    // A background colour in the output's terms: RGB, 16-bit values. An index beyond the
    // palette, or a sample beyond the file's depth, names no colour.
    const bool palette = header_.size() == 13 && header_[9] == 3;
    const bool deep = header_.size() == 13 && header_[8] == 16;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->type != "bKGD")
            continue;
        std::vector<uint8_t> &d = it->data;
        std::vector<uint8_t> rgb;
        // The whole entry must lie within the palette: index 2 uses bytes 6 to 8, so at least 9
        // are needed.
        if (palette && d.size() == 1 && size_t(d[0]) * 3 + 3 <= palette_.size()) {
            for (int c = 0; c < 3; c++)
                rgb.insert(rgb.end(), 2, palette_[d[0] * 3 + c]);
        } else if (!palette && d.size() == 6 &&
                   (deep || std::max({be16(&d[0]), be16(&d[2]), be16(&d[4])}) <= 255)) {
            for (int c = 0; c < 3; c++) {
                // Times 257 repeats the byte in both halves, so 128 becomes 0x8080 and 255 becomes
                // 65535; the palette branch gets the same by inserting each byte twice.
                const uint16_t v = deep ? be16(&d[2 * c]) : uint16_t(be16(&d[2 * c]) * 257);
                rgb.push_back(uint8_t(v >> 8));
                rgb.push_back(uint8_t(v));
            }
        }
        // Still empty when neither form fitted, as with a two-byte grey background.
        if (rgb.empty()) {
            kept_.erase(it);
            drop("bKGD", "a colour the image cannot have");
            break; // only one is kept
        }
        d = rgb;
        break;
    }
    if (!dropped_.empty()) {
        std::string line = path + ": the output leaves out ";
        for (size_t i = 0; i < dropped_.size(); i++) {
            std::string names;
            for (const std::string &n : dropped_[i].names)
                names += (names.empty() ? "" : ", ") + n;
            line += (i == 0 ? "" : "; ") + names + " (" + dropped_[i].why + ")";
        }
        warnings.push_back(line);
    }
    return std::move(kept_);
}

} // namespace vesk::host
