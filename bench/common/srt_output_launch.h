// The SRT output bin's chain as launch text, built from the same encoder
// recipes as the bin: its queues, deinterlacer, rate stage and encoder, a
// plain identity where the header stage sits, the multiplexer and the sink.
// The benches compare the bin (or the whole worker) against this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zentor/encoding/encoders.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::bench {

// `mux_name`, when given, names the multiplexer so that an audio branch
// (srt_output_audio_launch_text) can join it.
inline std::string srt_output_launch_text(const output_consumer::SrtOutputParams& p,
                                          const std::string& mux_name = "") {
  namespace enc = zentor::encoding;
  Json options = output_consumer::srt_encoder_options(p);
  enc::VideoEncoderConfig config;
  config.settings = enc::resolve_encoder_settings(enc::parse_encoding_profile(p.profile).value(), p.bitrate, &options);
  auto specs = enc::video_encoder_specs(p.codec, std::move(config), &options);
  if (!specs) {
    std::fprintf(stderr, "Error: %s\n", specs.error().full_text().c_str());
    std::exit(1);
  }
  // As the bin does: the raw caps filter before the encoder takes every
  // format the encoder reads into the same pictures.
  for (std::size_t i = 0; i + 1 < specs->specs.size(); ++i) {
    const std::string* caps = specs->specs[i].str_prop("caps");
    auto at = caps ? caps->find("format=") : std::string::npos;
    if (at == std::string::npos || caps->rfind("video/x-raw", 0) != 0) continue;
    at += 7;
    auto end = caps->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_", at);
    if (end == std::string::npos) end = caps->size();
    std::string formats;
    for (const auto& f : output_consumer::alike_raw_formats(caps->substr(at, end - at), specs->specs[i + 1].factory)) {
      formats += (formats.empty() ? "" : ",") + f;
    }
    specs->specs[i] = enc::pipeline::capsfilter_spec(caps->substr(0, at) + "{" + formats + "}" + caps->substr(end));
  }
  // The bin's queue bounds: raw pictures by time and bytes before the
  // deinterlacer, a couple of pictures (no drops) after it, two seconds of
  // the coded stream after the multiplexer.
  const auto two_seconds_of_stream = std::clamp<std::uint64_t>(p.bitrate / 4, 1u << 20, 64u << 20);
  return "queue max-size-buffers=0 max-size-bytes=" + std::to_string(output_consumer::kRawPictureQueueBytes) +
         " max-size-time=" + std::to_string(output_consumer::kRawPictureQueueTime) +
         " leaky=downstream ! deinterlace mode=auto fields=top ! queue max-size-buffers=" +
         std::to_string(output_consumer::kDeinterlaceQueuePictures) +
         " max-size-bytes=0 max-size-time=0 ! videorate skip-to-first=true drop-only=false ! " +
         enc::pipeline::join_launch(specs->specs) +
         " ! identity ! mpegtsmux " + (mux_name.empty() ? std::string() : "name=" + mux_name + " ") +
         "alignment=7 ! queue max-size-buffers=0 max-size-bytes=" + std::to_string(two_seconds_of_stream) +
         " max-size-time=0 leaky=downstream ! srtsink uri=" +
         p.srt_url + " latency=120 wait-for-connection=false sync=false";
}

// The output bin's audio branch as launch text, ending in the multiplexer
// called `mux_name`: its queue and the AAC encoder recipes.
inline std::string srt_output_audio_launch_text(const std::string& mux_name) {
  auto specs = encoding::audio_encoder_specs("aac", 128000);
  if (!specs) {
    std::fprintf(stderr, "Error: %s\n", specs.error().full_text().c_str());
    std::exit(1);
  }
  // The bin's sound queue: two seconds.
  return "queue max-size-buffers=0 max-size-bytes=0 max-size-time=2000000000 leaky=downstream ! " +
         encoding::pipeline::join_launch(*specs) + " ! " + mux_name + ".";
}

}  // namespace zentor::bench
