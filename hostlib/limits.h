// The limits on what one end of the plug-in connection may hand the other, shared by the
// plug-in's library, the host's protocol server and the data store. Each is enforced where the
// data enters: a frame or a field over its limit is refused before anything is allocated for
// it, a value over its limit is refused with a message naming both sizes.
#ifndef VESK_HOSTLIB_LIMITS_H
#define VESK_HOSTLIB_LIMITS_H

#include <cstdint>

namespace vesk::limits {

// One frame's payload: pixels travel in memory files, so frames carry only calls and records.
constexpr uint32_t MAX_FRAME = 1u << 20;
// Any one string field (names, messages, paths, texts of a registration).
constexpr uint32_t MAX_STRING = 64u << 10;
// Any one parameter or return table: far more than any procedure has.
constexpr uint32_t MAX_TABLE = 256;
// A value in the per-procedure data store: settings records, not documents.
constexpr uint32_t MAX_STORED_VALUE = 64u << 10;
// The pixels of a layer a plug-in asks for (a gigapixel in 4 bytes each): a plug-in must not
// make the host take memory without bound. The host raises it to fit the image it loads.
constexpr uint64_t MAX_LAYER_PIXELS = uint64_t(1) << 28;

// Whole-drawable rectangles of at least this many bytes that the plug-in's library reads are
// mapped into the plug-in's buffer, which then keeps the host's memory file mapped for as long
// as it lives; smaller ones are copied, and their mapping is read only within the calls that
// read them.
constexpr uint64_t MAPPED_RECT_BYTES = uint64_t(32) << 20;

// A stored value with any key fits the frame that stores it (a length before each).
static_assert(uint64_t(MAX_STORED_VALUE) + MAX_STRING + 8 <= MAX_FRAME);

} // namespace vesk::limits

#endif
