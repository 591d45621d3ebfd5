// The worker core's view of the file transports and file sources: the
// transport state its file glue reads, the mirror operations it applies and
// the preview upgrade after a file source (re)started.
#include "zentor/files/glue.h"

#include "zentor/files/file_source.h"
#include "zentor/files/file_transport.h"

namespace zentor::files {

namespace {

class FileGlue : public main::FileGlueServices {
 public:
  std::optional<main::TransportView> transport_state(const std::string& id) override { return transport_view(id); }
  bool mirror_set_in_out(const std::string& id, std::optional<double> in, std::optional<double> out) override {
    return file_source::mirror_set_in_out(id, in, out);
  }
  bool mirror_set_loop(const std::string& id, bool loop) override { return file_source::mirror_set_loop(id, loop); }
  bool mirror_set_keep_pitch(const std::string& id, bool keep) override {
    return file_source::mirror_set_keep_pitch(id, keep);
  }
  bool mirror_set_speed(const std::string& id, double speed) override {
    return file_source::mirror_set_speed(id, speed);
  }
  void upgrade_preview(const std::string& id, const main::TransportView& state) override {
    file_source::upgrade_preview(id, state);
  }
};

}  // namespace

std::optional<main::TransportView> transport_view(const std::string& id) {
  auto& table = file_transport::transports();
  std::lock_guard lock(table.mu);
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return std::nullopt;
  auto s = it->second.transport.get_state();
  main::TransportView v;
  v.file_path = s.file_path;
  v.width = s.width;
  v.height = s.height;
  v.position = s.position;
  v.speed = s.speed;
  v.playing = s.playing;
  v.loop_enabled = s.loop_enabled;
  v.keep_pitch = s.keep_pitch;
  v.in_point = s.in_point;
  v.out_point = s.out_point;
  return v;
}

std::shared_ptr<main::FileGlueServices> make_file_glue() { return std::make_shared<FileGlue>(); }

}  // namespace zentor::files
