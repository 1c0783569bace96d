// The work on a video's frames, in the vesk-video executable alone: FFmpeg's libraries cost a
// process some 150 MB of address space before it starts, which the vesk command does not pay
// for images (see set_video_work).
#ifndef VESK_HOST_VIDEO_FRAMES_H
#define VESK_HOST_VIDEO_FRAMES_H

#include "host/cli/commands.h"

namespace vesk::host {

// As check_video_command and run_video_command say.
int check_video_frames(const CheckConfig &c);
int run_video_frames(const RunConfig &c);

} // namespace vesk::host

#endif
