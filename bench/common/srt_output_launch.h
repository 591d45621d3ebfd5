// The SRT output bin's chain as launch text, built from the same encoder
// recipes as the bin: its queues, deinterlacer, rate stage and encoder, a
// plain identity where the header stage sits, the multiplexer and the sink.
// The benches compare the bin (or the whole worker) against this.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zentor/encoding/encoders.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::bench {

inline std::string srt_output_launch_text(const output_consumer::SrtOutputParams& p) {
  namespace enc = zentor::encoding;
  Json options = output_consumer::srt_encoder_options(p);
  enc::VideoEncoderConfig config;
  config.settings = enc::resolve_encoder_settings(enc::parse_encoding_profile(p.profile).value(), p.bitrate, &options);
  auto specs = enc::video_encoder_specs(p.codec, std::move(config), &options);
  if (!specs) {
    std::fprintf(stderr, "Error: %s\n", specs.error().full_text().c_str());
    std::exit(1);
  }
  return "queue max-size-buffers=10 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
         "deinterlace mode=auto fields=top ! "
         "queue max-size-buffers=60 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
         "videorate skip-to-first=true drop-only=false ! " +
         enc::pipeline::join_launch(specs->specs) +
         " ! identity ! mpegtsmux alignment=7 ! queue max-size-buffers=30 max-size-bytes=0 max-size-time=0 "
         "leaky=downstream ! srtsink uri=" +
         p.srt_url + " latency=120 wait-for-connection=false sync=false";
}

}  // namespace zentor::bench
