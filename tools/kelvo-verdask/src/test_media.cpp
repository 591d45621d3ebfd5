/*
 * Supplies a Matroska test clip for a codec and frame size, making it only when no file of that
 * name exists. A GStreamer pipeline writes to a ".part" file beside the target, and the rename to
 * the final name comes last, after end of stream. Pipeline failures come back as a VerdaskError in
 * the Result.
 */
#include "kelvo_verdask/test_media.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/log.h"
#include "kelvo_verdask/pipeline.h"

namespace kelvo_verdask::test_media {

namespace fs = std::filesystem;

// Only codec and size enter the name, so h264 at 64x48 gives test_h264_64x48.mkv whatever the
// frame rate, bitrate, pattern or audio choice.
std::string test_file_path(std::string_view codec, std::uint32_t width, std::uint32_t height,
                           const std::string& directory) {
  return (fs::path(directory) / fmt::format("test_{}_{}x{}.mkv", codec, width, height)).string();
}

Result<std::string> ensure_test_file(std::string_view codec, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t fps, std::uint32_t bitrate, const std::string& directory,
                                     std::uint32_t pattern, bool audio) {
  const std::string path = test_file_path(codec, width, height, directory);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    log::info("Test file already exists", {{"path", path}});
    return path;
  }

  // A half-written file must never carry the final name, because the existence check above would
  // take it for a finished clip.
  const std::string partial = path + ".part";
  const auto description =
      pipeline::build_test_file_pipeline(codec, width, height, fps, bitrate, partial, pattern, audio);
  if (!description) {
    // An absent description can stem from the path or from the codec, so the path is tested first
    // to pick the right message.
    if (auto bad = pipeline::disallowed_character_message(partial)) return VerdaskError::test_file(*bad);
    return VerdaskError::test_file(fmt::format("Unsupported codec: {}", codec));
  }

  log::info("Generating test file (this may take a while)...", {{"codec", std::string(codec)}, {"path", path}});
  GError* init_raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_raw)) {
    gst::ErrorPtr err(init_raw);
    return VerdaskError::gstreamer(err && err->message ? err->message : "initialisation failed");
  }

  std::string parse_error;
  gst::ElementPtr pipe = gst::parse_launch(*description, &parse_error);
  if (!pipe) return VerdaskError::test_file(fmt::format("gst_parse_error: {}", parse_error));
  gst::BusPtr bus(gst_element_get_bus(pipe.get()));
  if (!bus) return VerdaskError::test_file("No bus");
  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // Read the reason before stopping: a pipeline flushes its bus by default on the way to the
    // null state.
    const std::string why = gst::state_change_error(bus.get());
    gst::set_null(pipe.get());
    std::remove(partial.c_str());
    return VerdaskError::test_file(fmt::format("Failed to start: {}", why));
  }
  const gst::BusOutcome outcome = gst::wait_eos_or_error(bus.get(), 600 * GST_SECOND);
  // Stopping comes before the rename so that the file is closed under its partial name.
  gst::set_null(pipe.get(), 10 * GST_SECOND);

  if (outcome.end == gst::BusEnd::Error) log::warn("Test file pipeline error", {{"error", outcome.error}});
  if (outcome.end == gst::BusEnd::Eos && fs::exists(partial, ec)) {
    fs::rename(partial, path, ec);
    if (!ec) {
      // A failed size query only makes the log show 0 MB; the clip is already in place and still
      // counts as success.
      const auto size = fs::file_size(path, ec);
      const std::uintmax_t mb = ec ? 0 : size / 1048576;
      log::info("Generated test file", {{"path", path}, {"size_mb", std::to_string(mb)}});
      return path;
    }
  }
  // Reached after an error, a timeout, a missing partial file or a failed rename.
  std::remove(partial.c_str());
  return VerdaskError::test_file(fmt::format("Failed to generate test file: {}", path));
}

}  // namespace kelvo_verdask::test_media
