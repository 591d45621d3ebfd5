// kelvo-verdask: finds the machine's video encoders and decoders and
// measures how many concurrent sessions it sustains.
#include <iostream>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "flows.h"
#include "kelvo_verdask/cli.h"
#include "kelvo_verdask/log.h"

// Starts logging and GStreamer, parses the arguments, prints the parser's text and hands any
// resulting command to the flows. GStreamer gets no arguments, so its own options are not
// recognised on this command line.
int main(int argc, char** argv) {
  kelvo_verdask::log::init();

  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    std::cerr << "Failed to initialize GStreamer: " << (error && error->message ? error->message : "unknown error")
              << std::endl;
    if (error) g_error_free(error);
    return 1;
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = kelvo_verdask::cli::parse(args);
  std::cout << parsed.out;
  std::cerr << parsed.err;
  std::cout.flush();
  // Without a command, the parser's text is already printed and its status ends the process.
  if (!parsed.cli) return parsed.exit_code;
  return kelvo_verdask::flows::run(*parsed.cli);
}
