/*
 * Renders codec detection results and stress-test reports as console tables, CSV or JSON. The
 * print functions write straight to the stream they are given. For files, save_reports takes the
 * format from the path's suffix, then either builds the whole JSON text before writing it or
 * writes CSV record by record. CSV records come from csv_header and csv_rows, which agree only by
 * column position. No state is kept between calls.
 */
#include "kelvo_verdask/report.h"

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "kelvo_verdask/json_forms.h"
#include "kelvo_verdask/text.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask::report {
namespace {

// The size test has to come first: for a shorter `s` the unsigned subtraction would wrap and
// substr would throw std::out_of_range.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// At most `max` bytes of `s`, never cutting a UTF-8 sequence in half.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // `end` starts on the first byte to be left out, a valid index because `s` is longer than `max`.
  // While that byte is a continuation byte the cut moves back. For bytes 61 C2 B0 and max 2, s[2]
  // is B0, so end drops to 1 and only "a" is kept.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Zero, negative and NaN rates all fail the `v > 0` test and print as FAIL, padded to the six
// characters a number takes.
std::string fps_cell(double v) { return v > 0 ? fmt::format("{:>6.1f}", v) : std::string("  FAIL"); }

// An absent value becomes an empty cell, which keeps it distinct from a measured zero. With 0
// decimals 71.6 prints as "72", with 1 as "71.6".
template <typename T>
std::string opt_cell(const std::optional<T>& v, int decimals) {
  return v ? fmt::format("{:.{}f}", static_cast<double>(*v), decimals) : std::string();
}

using text::join;

}  // namespace

namespace {

// Sections appear in kGroups order, and entries keep their order from `caps` within a section. An
// entry whose accel matches no row of kGroups is not printed, so a new AccelKind needs a row here.
// Encoder and decoder lists can both be passed only because their element types are the same type
// as CodecCapability.
void print_groups(const std::vector<const kelvo::inspector::CodecCapability*>& caps, std::size_t id_width,
                  std::ostream& out) {
  using kelvo::inspector::AccelKind;
  static constexpr std::pair<AccelKind, const char*> kGroups[] = {
      {AccelKind::GpuHardware, "GPU Hardware"},
      {AccelKind::CpuHardware, "CPU Hardware (iGPU/media-engine)"},
      {AccelKind::CpuSoftware, "CPU Software"}};
  auto line = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    // The widths are minimums: a longer value is printed whole and pushes the later columns to the
    // right.
    out << fmt::format("  {:<{}} {:<20} {:<6} {:<10}\n", a, id_width, b, c, d);
  };
  for (const auto& [group, title] : kGroups) {
    bool any = false;
    // A first pass looks for a member of the group, so that an empty group prints no heading.
    for (const auto* c : caps) any = any || c->accel == group;
    if (!any) continue;
    out << fmt::format("\n  [{}]\n", title);
    line("ID", "Element", "Codec", "Vendor");
    line("---", "---", "---", "---");
    for (const auto* c : caps)
      if (c->accel == group) line(c->id, c->element, c->codec, c->vendor);
  }
}

}  // namespace

void print_detect_results(const std::vector<const kelvo::inspector::EncoderCapability*>& encoders,
                          const std::vector<const kelvo::inspector::DecoderCapability*>& decoders, std::ostream& out) {
  out << "\n=== Available Encoders ===\n";
  if (encoders.empty()) out << "\n  No encoders found.\n";
  else print_groups(encoders, 16, out);
  out << "\n=== Available Decoders ===\n";
  if (decoders.empty()) out << "\n  No decoders found.\n";
  else print_groups(decoders, 18, out);
  out << "\n";
}

// The match is case-sensitive and looks only at the end of the path: "run.csv.json" is JSON, while
// "run.JSON" gives nullopt.
std::optional<ReportFormat> report_format(std::string_view path) {
  if (ends_with(path, ".json")) return ReportFormat::Json;
  if (ends_with(path, ".csv")) return ReportFormat::Csv;
  return std::nullopt;
}

// A reading is listed only if it is present and above its threshold, so idle values take no room.
// With GPU use 45.4, memory 0.5 MB and power 60, a space as separator gives "GPU:45% 60W". The
// test comes before rounding, so a use of 0.3 still shows as "GPU:0%". Without GPU data the result
// is empty.
std::string format_gpu_stats(const config::Snapshot& snapshot, std::string_view sep) {
  if (!snapshot.gpu) return {};
  const auto& g = *snapshot.gpu;
  std::vector<std::string> parts;
  if (g.encoder_util && *g.encoder_util > 0) parts.push_back(fmt::format("Enc:{:.0f}%", *g.encoder_util));
  if (g.gpu_util && *g.gpu_util > 0) parts.push_back(fmt::format("GPU:{:.0f}%", *g.gpu_util));
  if (g.memory_used_mb && *g.memory_used_mb >= 1.0) parts.push_back(fmt::format("Mem:{:.0f}MB", *g.memory_used_mb));
  if (g.temperature_c && *g.temperature_c > 0) parts.push_back(fmt::format("{:.0f}\u00b0C", *g.temperature_c));
  if (g.power_w && *g.power_w > 0) parts.push_back(fmt::format("{:.0f}W", *g.power_w));
  return join(parts, sep);
}

void print_report(const config::StressTestReport& r, std::ostream& out) {
  const std::string rule(72, '=');
  out << "\n" << rule << "\n";
  out << fmt::format("Encoder: {} ({} {})\n", r.encoder_element, r.vendor, upper(r.codec));
  out << fmt::format("Accel: {} | Quality: {}\n", r.accel, r.quality);
  const char* mode = config::to_string(r.mode);
  if (r.ladder) {
    out << fmt::format("Mode: {} (ladder) | Resolution: {}x{} @ {}fps | Bitrate: {} kbps | {}:{}-bit\n", mode,
                       r.resolution.first, r.resolution.second, r.fps, r.bitrate, r.chroma, r.bit_depth);
    std::vector<std::string> names;
    // The rungs are looked up by height, the second half of the resolution pair.
    for (const auto& rung : config::ladder_for_height(r.resolution.second)) names.push_back(rung.name);
    out << fmt::format("Ladder: {}\n", join(names, " + "));
  } else {
    out << fmt::format("Mode: {} | Resolution: {}x{} @ {}fps | Bitrate: {} kbps | {}:{}-bit\n", mode,
                       r.resolution.first, r.resolution.second, r.fps, r.bitrate, r.chroma, r.bit_depth);
  }
  out << rule << "\n\n";
  out << fmt::format("  {:>8} | {:>8} | {:>8} | {:>6} | {:<30} | {:>6} | Status\n", r.ladder ? "Publish" : "Sessions",
                     "Avg FPS", "Min FPS", "CPU %", "GPU Stats", "Health");
  out << fmt::format("  {:->8}-+-{:->8}-+-{:->8}-+-{:->6}-+-{:-<30}-+{:->8}-+--------\n", "", "", "", "", "", "");
  for (const auto& s : r.steps) {
    // For a step that is not "ok" the error detail is preferred, and the bare status is used when
    // there is none. The row below cuts this text to 30 bytes to bound the line length.
    std::string status = s.status == "ok" ? std::string("OK") : s.error_detail.value_or(s.status);
    out << fmt::format("  {:>8} | {:>8} | {:>8} | {:>5.1f}% | {:<30} | {:>6} | {}\n", s.session_count,
                       fps_cell(s.avg_fps), fps_cell(s.min_fps), s.system.cpu_percent, format_gpu_stats(s.system, " "),
                       s.health_level, cut_utf8(status, 30));
  }
  if (r.ladder) {
    // In ladder mode the counts are publishers, each taken as four encode sessions: 3 publishers
    // print as 12 sessions.
    out << fmt::format("\nMaximum concurrent publishers: {} ({} encode sessions)\n", r.max_stable_sessions,
                       r.max_stable_sessions * 4);
  } else {
    out << fmt::format("\nMaximum concurrent sessions: {}\n", r.max_stable_sessions);
  }
  if (r.frame_path) out << fmt::format("Frame captured: {}\n", *r.frame_path);
}

// The order must match the push_back in csv_rows, column for column. Both hold 26 fields and
// nothing checks this at run time, so add, move or remove a column in both places.
std::vector<std::string> csv_header() {
  return {"encoder_id",  "element",          "vendor",           "codec",           "accel",
          "quality",     "mode",             "resolution",       "fps",             "bitrate",
          "session_count", "avg_fps",        "min_fps",          "cpu_percent",     "cpu_temp_c",
          "gpu_util",    "gpu_encoder_util", "gpu_memory_used_mb", "gpu_memory_total_mb", "gpu_temp_c",
          "gpu_power_w", "health_level",     "health_warnings",  "status",          "error_detail",
          "frame_path"};
}

// Gives one row per step, repeating the report's own fields in each, so a report without steps
// adds no rows.
std::vector<std::vector<std::string>> csv_rows(const std::vector<config::StressTestReport>& reports) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : reports) {
    for (const auto& s : r.steps) {
      const auto& sys = s.system;
      // Stands in when the step has no GPU data: its empty optionals turn the six GPU cells blank
      // while the column count stays the same.
      const config::GpuStats none;
      const config::GpuStats& g = sys.gpu ? *sys.gpu : none;
      rows.push_back({
          r.encoder_id,
          r.encoder_element,
          r.vendor,
          r.codec,
          r.accel,
          r.quality,
          config::to_string(r.mode),
          fmt::format("{}x{}", r.resolution.first, r.resolution.second),
          std::to_string(r.fps),
          std::to_string(r.bitrate),
          std::to_string(s.session_count),
          fmt::format("{:.1f}", s.avg_fps),
          fmt::format("{:.1f}", s.min_fps),
          fmt::format("{:.1f}", sys.cpu_percent),
          opt_cell(sys.cpu_temp_c, 0),
          opt_cell(g.gpu_util, 1),
          opt_cell(g.encoder_util, 1),
          opt_cell(g.memory_used_mb, 0),
          opt_cell(g.memory_total_mb, 0),
          opt_cell(g.temperature_c, 0),
          opt_cell(g.power_w, 1),
          s.health_level,
          join(s.health_warnings, "; "),
          s.status,
          s.error_detail.value_or(""),
          r.frame_path.value_or(""),
      });
    }
  }
  return rows;
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside
// it. The fields x and a,"b" become x,"a,""b""" followed by a newline.
std::string csv_record(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      line += f;
      continue;
    }
    line += '"';
    for (char c : f) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  line += '\n';
  return line;
}

std::string json_document(const std::vector<config::StressTestReport>& reports) {
  config::TreeJson results = config::TreeJson::array();
  for (const auto& r : reports) results.push_back(config::to_tree(r));
  config::TreeJson doc = config::TreeJson::object();
  doc["results"] = std::move(results);
  return config::pretty(doc);
}

// An unknown suffix is reported on `err` only: no file is touched and the returned result carries
// no error. The success message goes to `out` only after the chosen writer has finished.
Result<void> save_reports(const std::vector<config::StressTestReport>& reports, const std::string& path,
                          std::ostream& out, std::ostream& err) {
  const auto format = report_format(path);
  if (!format) {
    err << fmt::format("Unknown output format for '{}'. Use .json or .csv\n", path);
    return {};
  }
  if (*format == ReportFormat::Json) {
    std::string text;
    // The text is complete before the file is opened, so an exception while building it leaves an
    // existing file as it was.
    try {
      text = json_document(reports);
    } catch (const std::exception& e) {
      return VerdaskError::json(e.what());
    }
    if (auto written = config::write_file_whole(path, text); !written) return written.error();
  } else {
    // Opening empties an existing file at once, so a failure in a later row leaves a partial CSV
    // behind.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return VerdaskError::csv(fmt::format("{}: {}", path, std::strerror(errno)));
    file << csv_record(csv_header());
    for (const auto& row : csv_rows(reports)) {
      file << csv_record(row);
      if (!file) return VerdaskError::csv(fmt::format("{}: {}", path, std::strerror(errno)));
    }
    // Rows may still sit in the stream's buffer. Flushing here brings a late write error to light,
    // which the destructor would swallow after success had been announced.
    file.flush();
    if (!file) return VerdaskError::io(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  out << fmt::format("\nResults saved to {}\n", path);
  return {};
}

}  // namespace kelvo_verdask::report
