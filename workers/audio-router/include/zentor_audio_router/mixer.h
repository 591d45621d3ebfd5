// A local mixer "mix-{id}": every route into "mix:{id}:in" is summed on its
// bus, its gain and mute are applied, and each output channel is offered as
// the source port "mix:{id}:out:{channel}".
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"
#include "zentor/gst_owners.h"
#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::mixer {

namespace gst = zentor::gst;
using Json = nlohmann::json;
using Emit = std::function<void(const Json&)>;

// Process-wide epochs, the first of each 1.
extern std::atomic<std::uint64_t> MIXER_EPOCH;
extern std::atomic<std::uint64_t> TONE_EPOCH;

// A test tone; the engine remembers the last one per mixer id so that a
// rebuilt mixer plays it again.
struct Tone {
  std::uint64_t epoch = 0;
  std::uint32_t hz = 0;
};

struct State {
  std::vector<double> levels;  // dB per channel, as last posted
  std::optional<std::string> error;
  std::uint64_t revision = 0;
  std::uint32_t tone = 0;  // Hz now playing, 0 when none
};

// The mixer's reporting context, shared with its bus watch.
class Ctx {
 public:
  Ctx(std::string id, Emit emit, std::uint64_t revision);
  // Emits "mixer-state".
  void report();
  // Records the first error and reports it; later ones are dropped.
  void fail(const std::string& error);
  template <typename F>
  auto with_state(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(state_);
  }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  Emit emit_;
  std::mutex mu_;  // "mixer state"
  State state_;
};

class Mixer {
 public:
  // Builds and starts the mixer; reports "open", or "error" with the text.
  static zentor::Result<std::unique_ptr<Mixer>> build(const protocol::MixSpec& spec, std::shared_ptr<routes::Taps> taps,
                                                      Emit emit, std::uint64_t revision);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // The pipeline to NULL, on the calling thread.
  void stop();
  // Gain and mute of "mix-volume".
  void set_gain(double gain_db, bool muted);
  void set_revision(std::uint64_t revision);
  bool failed() const;
  // (channel, dB) for every output channel; -inf before any reading.
  std::vector<std::pair<std::uint16_t, double>> levels() const;

  // Plays `tone` into the bus ahead of the gain; none switches it off.
  zentor::Result<void> set_tone(std::optional<Tone> tone);
  // set_tone with a remembered tone; a failure is logged; then reports.
  void restore_tone(Tone tone);
  std::optional<Tone> tone() const;

  const std::string& id() const { return ctx_->id(); }
  std::uint64_t epoch() const { return epoch_; }
  unsigned channels() const { return channels_; }
  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* bus() const { return bus_.get(); }
  GstElement* volume() const { return volume_.get(); }
  const std::shared_ptr<Ctx>& ctx() const { return ctx_; }

 private:
  Mixer() = default;
  void drop_tone();

  std::shared_ptr<Ctx> ctx_;
  gst::ElementPtr pipeline_;
  gst::ElementPtr bus_;
  gst::ElementPtr volume_;
  guint watch_ = 0;
  std::uint64_t epoch_ = 0;
  unsigned channels_ = 1;
  bool stopped_ = false;
  struct ToneChain {
    Tone tone;
    std::vector<gst::ElementPtr> elements;
    gst::PadPtr pad;
  };
  std::optional<ToneChain> tone_;
};

}  // namespace zentor_audio_router::mixer
