// The files the vesk command writes: the image, by its extension, and a layer alone.
#ifndef VESK_HOST_IMAGE_OUTPUT_H
#define VESK_HOST_IMAGE_OUTPUT_H

#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/image/image_files.h"
#include "host/steps/input_image.h"

namespace vesk::host {

// The layers of li's image, top first, as they are written out: the layer a run added replaces
// the colours it holds (LayerMode::Replace).
std::vector<OutputLayer> output_layers(HostCore &core, const LoadedImage &li);

// The image in the format path's extension asks for: a flattened PNG or TIFF (16-bit when the
// input was), or every layer in an OpenRaster file (.ora). The path "-" writes a flattened PNG
// to standard output, whole once it is encoded: a failure writes nothing there. Throws a
// Failure of status 2 when the file cannot be written.
// threads compress it (0: every processor the process may use); unless quiet, a bar of its own
// shows the writing.
void save_output(HostCore &core, const LoadedImage &li, const std::string &path, unsigned threads,
                 bool quiet);

// One layer as a PNG of its own; a Failure of status 2 when it cannot be written.
// chunks: the input's metadata, if it is to be carried.
void save_mask(const Layer &mask, const std::string &path, unsigned threads, bool quiet,
               const std::vector<PngChunk> *chunks = nullptr);

} // namespace vesk::host

#endif
