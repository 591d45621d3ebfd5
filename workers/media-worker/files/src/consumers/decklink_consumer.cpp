// DeckLink playout outputs of file sources: the playout bin hangs on the
// file's tees directly (no freeze bridge: the card repeats its last frame by
// itself while the decode is paused).
#include <fmt/format.h>

#include "../file_source_internal.h"
#include "consumer_steps.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::file_source {

// Attaches a DeckLink bin to the source's tees, commits it to the table, then parks or starts the
// shared decode as the host's transport asks. A failure before the commit leaves the table
// untouched; a failed start takes the consumer back out.
HandlerResult add_file_decklink_consumer(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id || id->empty()) return Error("Missing consumerId");
  auto source_id = params::get_string(p, "sourceId");
  if (!source_id || source_id->empty()) return Error("Missing sourceId");
  auto group = p.find("output");
  // Without an "output" object the settings are read from the top level of the request.
  auto config = output_consumer::parse_decklink_output_config(group != p.end() ? *group : p);
  if (!config) return config.error();
  const auto sync_playing = params::get_bool(p, "syncPlaying");
  const auto sync_position = params::get_number(p, "syncPosition");
  log::linef("[native-worker] [FILE-SRC] DeckLink sink consumer request: {} source={} -> device {} mode {}", *id,
             *source_id, config->device_number, config->mode);

  auto taken = take_source(*source_id, *id);
  if (!taken) return taken.error();
  Taken& t = *taken;
  CellsPtr cells = t.cells;
  GstElement* pipeline = t.pipeline.get();

  // Held until return, so attaching, committing and the state changes cannot interleave with
  // another add that takes this lock.
  std::lock_guard control(cells->control);
  // An earlier output with this id may still be releasing its card in the background.
  output_consumer::wait_prior_teardown(*id, "[FILE]");
  auto attached = output_consumer::add_decklink_output_consumer(pipeline, t.video_tee.get(), t.audio_tee.get(),
                                                                *config, "[FILE]", *id);
  if (!attached) return attached.error();
  output_consumer::DecklinkAttachment& a = *attached;

  FileConsumer consumer;
  consumer.id = *id;
  // The consumer gets references of its own, because the attachment must still hold the tee pads
  // if the commit is refused. Pads may be null, for example without audio.
  consumer.decklink = std::make_unique<DecklinkAttachment>();
  consumer.decklink->bin = ref_element(a.sink_bin.get());
  consumer.decklink->video_tee = ref_element(a.video_tee.get());
  consumer.decklink->video_pad = gst::PadPtr(a.video_pad ? GST_PAD(gst_object_ref(a.video_pad.get())) : nullptr);
  consumer.decklink->audio_tee = ref_element(a.audio_tee.get());
  consumer.decklink->audio_pad = gst::PadPtr(a.audio_pad ? GST_PAD(gst_object_ref(a.audio_pad.get())) : nullptr);
  consumer.decklink->device_number = config->device_number;
  // The registry lock was dropped after take_source, so the source may have been replaced or the
  // id taken since.
  if (!commit(*source_id, t.instance, consumer)) {
    output_consumer::release_tee_pads(std::move(a));
    return Error(fmt::format("[FILE-SRC] source {} changed during DeckLink sink start (removed/replaced, or consumer {} "
                             "re-added) \u2014 sink discarded",
                             *source_id, *id));
  }
  // Registered only after the commit, so a discarded output never gets here.
  output_consumer::register_decklink_output(std::move(a.registration));

  auto handle = take_handle(*source_id);
  const double speed = cells->speed.load();
  Json reply{{"consumerId", *id}, {"decklink", true}, {"native", true}, {"sourceId", *source_id}, {"status", "ok"}};
  // Both values must be present: an absent syncPlaying does not equal false.
  if (sync_playing == false && sync_position) {
    // Bridged outputs of the same source freeze before the decode pauses, so they go on repeating
    // their last frame.
    if (handle) freeze_bridges(*handle);
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE) {
      // A refused seek only shows as "seeked" false; the output stays committed and parked.
      reply["seeked"] = park_at(*source_id, pipeline, *cells, std::max(*sync_position, 0.0), speed);
      cells->decode_playing = false;
      reply["parkedPaused"] = true;
      return reply;
    }
  } else if (sync_playing == true && sync_position && *sync_position > 0.05) {
    // The zero timeout reads the current state without waiting. A playing decode is paused first
    // so that it does not run on during the seek.
    GstState cur = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline, &cur, nullptr, 0);
    if (cur == GST_STATE_PLAYING) gst_element_set_state(pipeline, GST_STATE_PAUSED);
    park_at(*source_id, pipeline, *cells, *sync_position, speed);
  } else {
    // Does nothing when the decode already plays, so another output joins without a jump. A
    // playing transport at 0.03 s also comes here.
    start_from_here(*source_id, pipeline, *cells, speed);
  }
  // Also reached when the pause above failed, so that request falls back to playing.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // Empty if the consumer has already been removed, which avoids a second teardown. The signal
    // is registered first so that a later add of this id can wait for it.
    if (auto d = take_back(*source_id, t.instance, *id)) {
      d->signal = output_consumer::register_teardown_signal(*id);
      teardown_consumer(std::move(*d));
    }
    return Error(fmt::format("[FILE-SRC] DeckLink output failed to start FILE decode: {}", "state change failure"));
  }
  // Set only once the state change was accepted; the bridges go live after that.
  cells->decode_playing = true;
  if (handle) release_bridges(*handle);
  return reply;
}

}  // namespace zentor::file_source
