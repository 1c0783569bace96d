// vesk check and vesk run on a video file: every frame of it (or of --frames, or of --start and
// --duration) decoded to 8-bit RGB and worked on in --jobs kept plug-in processes, a line for
// each frame in frame order and a summary.
#ifndef VESK_HOST_VIDEO_COMMAND_H
#define VESK_HOST_VIDEO_COMMAND_H

#include <string>
#include <vector>

#include "host/cli/commands.h"

namespace vesk::host {

// A video by its first bytes, those of the containers FFmpeg reads most (QuickTime and MP4,
// Matroska and WebM, AVI, MXF, NUT, MPEG, Ogg, FLV, YUV4MPEG); a file whose bytes are not those
// of an image or of such a container (one not there, one damaged) by its extension.
bool is_video_input(const std::string &path);

// Refuses --frames, --codec, --start and --duration (given when not negative), which only a
// video input takes, and videos in a batch, each of which is worked on alone. Throws a Failure
// of status 2.
void refuse_video_options(const std::string &frames, const std::string &codec, double start = -1,
                          double duration = -1);
void refuse_videos_in_batch(const std::vector<std::string> &inputs, const std::string &frames,
                            const std::string &codec, double start = -1, double duration = -1);

// The refusal of an output that is not a video file FFmpeg writes, or is the input; "-" (bare
// frames on standard output) takes a --raw input, and neither a terminal nor --json or --codec.
void check_video_output(const RunConfig &c);

// Where the work on frames is: vesk-video links it and sets it here; vesk, which does not,
// hands a video's command line as it was to vesk-video in its own folder.
struct VideoWork {
    int (*check)(const CheckConfig &) = nullptr;
    int (*run)(const RunConfig &) = nullptr;
};
void set_video_work(const VideoWork &work);
void keep_command_line(int argc, char **argv);

// Exit status 0 when every frame passes (see tolerance), 1 when some fail, 2 when the video or a
// frame could not be used.
int check_video_command(const CheckConfig &c);
// Writes the fixed frames to c.output, with every other stream of the input; 0 when it is
// written, else the status of what stopped it (the output is then not written).
int run_video_command(const RunConfig &c);

} // namespace vesk::host

#endif
