#include "zentor/outputs/metadata_tap.h"

namespace zentor::metadata_tap {
Result<TapRecord> start_tap(GstElement* pipeline, GstElement* video_tee, const std::string& tap_id,
                            const std::string& out_dir, double rate) {
  return Error("not built yet");
}
void register_tap(const std::string& tap_id, const std::string& source_id, TapRecord record) {}
bool stop_tap(const std::string& tap_id) { return false; }
std::optional<std::string> tap_source_id(const std::string& tap_id) { return std::nullopt; }
std::size_t stop_taps_for_source(const std::string& source_id) { return 0; }
std::string tap_location(const std::string& out_dir) { return {}; }
Fraction tap_framerate(double rate) { return {}; }
}  // namespace zentor::metadata_tap
