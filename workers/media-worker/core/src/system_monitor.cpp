#include "zentor/core/system_monitor.h"

#include <gst/gst.h>

#include <algorithm>
#include <mutex>

#include "kelvo/inspector/inspector.h"
#include "zentor/core/log.h"

namespace zentor::main {

namespace insp = kelvo::inspector;

InspectorMonitorService::InspectorMonitorService(std::unique_ptr<insp::SystemMonitor> monitor)
    : monitor_(std::move(monitor)) {}
InspectorMonitorService::~InspectorMonitorService() = default;

Result<Json> InspectorMonitorService::snapshot_json() {
  try {
    return insp::snapshot_json(insp::to_dto(monitor_->snapshot()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<Json> InspectorMonitorService::health_json() {
  try {
    return insp::health_json(monitor_->health_check());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

namespace {
void route_inspector_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    insp::set_log_sink([](insp::LogLevel level, std::string_view text) {
      if (level == insp::LogLevel::Debug) return;
      log::linef("[native-worker] [inspector] {}", text);
    });
  });
}
}  // namespace

Result<std::unique_ptr<SystemMonitorService>> create_system_monitor() {
  route_inspector_log();
  auto m = insp::SystemMonitor::create();
  if (!m) return Error(m.error().message());
  return std::unique_ptr<SystemMonitorService>(new InspectorMonitorService(std::move(m).value()));
}

// ---------------------------------------------------------------- deep probe

namespace {

std::mutex& chooser_mutex() {
  static std::mutex mu;
  return mu;
}
EncoderFormatChooser& chooser() {
  static EncoderFormatChooser c;
  return c;
}

void add_formats(const GValue* v, std::vector<std::string>& out) {
  auto add = [&](const char* s) {
    if (s && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  };
  if (G_VALUE_HOLDS_STRING(v)) {
    add(g_value_get_string(v));
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      const GValue* item = gst_value_list_get_value(v, i);
      if (G_VALUE_HOLDS_STRING(item)) add(g_value_get_string(item));
    }
  }
}

}  // namespace

void set_encoder_format_chooser(EncoderFormatChooser c) {
  std::lock_guard lock(chooser_mutex());
  chooser() = std::move(c);
}

std::vector<std::string> sink_raw_formats(const std::string& element) {
  std::vector<std::string> out;
  GstElementFactory* factory = gst_element_factory_find(element.c_str());
  if (!factory) return out;
  for (const GList* l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
    auto* tmpl = static_cast<GstStaticPadTemplate*>(l->data);
    if (tmpl->direction != GST_PAD_SINK) continue;
    GstCaps* caps = gst_static_pad_template_get_caps(tmpl);
    if (!caps) continue;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      const GstStructure* s = gst_caps_get_structure(caps, i);
      if (!gst_structure_has_name(s, "video/x-raw")) continue;
      if (const GValue* v = gst_structure_get_value(s, "format")) add_formats(v, out);
    }
    gst_caps_unref(caps);
  }
  gst_object_unref(factory);
  return out;
}

Result<Json> handle_encoder_capabilities_deep(const Params&) {
  auto probed = insp::probe_encoders();
  if (!probed) return Error(fmt::format("Encoder probe failed: {}", probed.error().message()));

  EncoderFormatChooser choose;
  {
    std::lock_guard lock(chooser_mutex());
    choose = chooser();
  }
  static const std::pair<std::uint8_t, const char*> kFormats[] = {
      {8, "4:2:0"},  {8, "4:2:2"},  {8, "4:4:4"},  {10, "4:2:0"}, {10, "4:2:2"},
      {10, "4:4:4"}, {12, "4:2:0"}, {12, "4:2:2"}, {12, "4:4:4"},
  };

  Json encoders = Json::array();
  for (const auto& cap : probed.value()) {
    std::vector<int> depths;
    std::vector<std::string> chromas;
    if (choose) {
      for (const auto& [depth, chroma] : kFormats) {
        auto picked = choose(cap.codec, depth, chroma);
        if (!picked || *picked != cap.element) continue;
        if (std::find(depths.begin(), depths.end(), depth) == depths.end()) depths.push_back(depth);
        if (std::find(chromas.begin(), chromas.end(), chroma) == chromas.end()) chromas.emplace_back(chroma);
      }
    }
    if (depths.empty() && chromas.empty() && cap.verified) {
      depths = {8};
      chromas = {"4:2:0"};
    }
    Json o = Json::object();
    o["accel"] = std::string(insp::accel_kind_json(cap.accel));
    o["bit_depths"] = depths;
    o["codec"] = cap.codec;
    o["element"] = cap.element;
    o["hardware"] = cap.accel != insp::AccelKind::CpuSoftware;
    o["id"] = cap.id;
    o["max_resolution"] = nullptr;
    o["profiles"] = Json::array();
    o["subsampling"] = chromas;
    o["supported_formats"] = sink_raw_formats(cap.element);
    o["vendor"] = cap.vendor;
    o["verified"] = cap.verified;
    encoders.push_back(std::move(o));
  }
  return Json{{"encoders", std::move(encoders)}};
}

}  // namespace zentor::main
