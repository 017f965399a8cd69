// WebM recordings from the extension converted to MP4 with ffmpeg, into the
// folder "videos" beside the recording's folder (for a task's run folder:
// work/data/<task id>/videos), where the video routes list them.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace browser {

// The MP4 path on success (an MP4 of that name is replaced). Without ffmpeg
// on PATH nothing is converted and the input path comes back without an
// error. The WebM file always stays.
utils::Result<std::filesystem::path> ConvertWebMToMP4(const std::filesystem::path& input);

// videos/<input name without extension>.mp4 in the parent of the input's
// folder, that folder created.
utils::Result<std::filesystem::path> GetOutputPath(const std::filesystem::path& input);

}  // namespace browser
