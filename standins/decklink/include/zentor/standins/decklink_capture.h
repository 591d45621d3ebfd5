// The controls of the stand-in capture card (decklinkvideosrc /
// decklinkaudiosrc of the stand-in plug-in), shared by the elements, which
// read them, and the tests, which write them.
//
// The controls of device N live in <dir>/capture-<N>.ctl, <dir> being the
// element property "control-dir" (default: the environment variable
// ZENTOR_DECKLINK_STANDIN_CONTROL_DIR). The file holds "key=value" lines; a
// missing file or key keeps the default. The elements read it again for
// every frame, and while they wait in a blocked open or close, so a test
// changes a running card by rewriting the file (write_capture_control
// replaces it in one rename).
//
//   signal=1|0        an input signal is present (0: the card delivers
//                     frames flagged "no signal", dropped when the element's
//                     drop-no-signal-frames is true; audio stops)
//   stall=0|1         the driver delivers nothing at all (video and audio)
//   error=0|1         the video source fails: element error, flow error
//   open=ok|busy|hang opening the card succeeds, fails (another application
//                     holds it) or blocks in the driver until changed
//   close=ok|hang     closing the card (state change to NULL) blocks in the
//                     driver until changed
//   luma=0..255       the grey level of every frame (8-bit luma; 10-bit
//                     formats carry it shifted by two)
//   input-mode=NICK   the mode a card set to "auto" detects (1080p25)
//   picture=WxH       the picture size instead of the mode's (tests keep
//                     frames small); the frame rate stays the mode's
//   colorimetry=TEXT  the caps colorimetry (default: bt709 for HD and
//                     larger, bt601 for SD)
//   extra-caps=TEXT   appended to the caps text (",field=(type)value...")
//   max-channels=N    the channel count "channels=max" gives (16)
//   recaps=N          each new N sends the current caps downstream once more
//                     (an identical caps event, as a driver may repeat it)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zentor::standins::decklink {

inline constexpr const char* kCaptureControlDirEnv = "ZENTOR_DECKLINK_STANDIN_CONTROL_DIR";

inline std::string capture_control_path(const std::string& dir, int device_number) {
  return dir + "/capture-" + std::to_string(device_number) + ".ctl";
}

struct CaptureControl {
  bool signal = true;
  bool stall = false;
  bool error = false;
  std::string open = "ok";
  std::string close = "ok";
  int luma = 180;
  std::string input_mode = "1080p25";
  int width = 0;  // 0: the mode's picture
  int height = 0;
  std::string colorimetry;  // empty: the mode's default
  std::string extra_caps;
  int max_channels = 16;
  int recaps = 0;

  static CaptureControl parse(const std::string& text) {
    CaptureControl c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      const int number = std::atoi(value.c_str());
      if (key == "signal") c.signal = number != 0;
      else if (key == "stall") c.stall = number != 0;
      else if (key == "error") c.error = number != 0;
      else if (key == "open") c.open = value;
      else if (key == "close") c.close = value;
      else if (key == "luma") c.luma = number;
      else if (key == "input-mode") c.input_mode = value;
      else if (key == "picture") std::sscanf(value.c_str(), "%dx%d", &c.width, &c.height);
      else if (key == "colorimetry") c.colorimetry = value;
      else if (key == "extra-caps") c.extra_caps = value;
      else if (key == "max-channels") c.max_channels = number;
      else if (key == "recaps") c.recaps = number;
    }
    return c;
  }

  std::string text() const {
    std::ostringstream out;
    out << "signal=" << signal << "\nstall=" << stall << "\nerror=" << error << "\nopen=" << open
        << "\nclose=" << close << "\nluma=" << luma << "\ninput-mode=" << input_mode << "\npicture=" << width << "x"
        << height << "\ncolorimetry=" << colorimetry << "\nextra-caps=" << extra_caps
        << "\nmax-channels=" << max_channels << "\nrecaps=" << recaps << "\n";
    return out.str();
  }
};

// The controls in force (the defaults when the file is missing).
inline CaptureControl read_capture_control(const std::string& path) {
  std::ifstream in(path);
  if (!in) return CaptureControl{};
  std::stringstream text;
  text << in.rdbuf();
  return CaptureControl::parse(text.str());
}

// Replaces the controls of a device in one step.
inline bool write_capture_control(const std::string& dir, int device_number, const CaptureControl& c) {
  const std::string path = capture_control_path(dir, device_number);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << c.text();
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace zentor::standins::decklink
