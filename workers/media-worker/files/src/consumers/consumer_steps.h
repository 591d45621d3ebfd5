// The steps the SRT and DeckLink adds of a file source share: the lookup of
// the source, the commit into its table, the rollback, and the seeks that
// place the decode before an output starts.
#pragma once

#include "../file_source_internal.h"

namespace zentor::file_source {

// What an add takes of its source under the registry lock.
// The source's instance in the table: the commit goes into that one only.
struct Taken {
  std::uint64_t instance = 0;
  CellsPtr cells;
  ElementPtr pipeline, video_tee, audio_tee;
  std::uint32_t fps_num = 0, fps_den = 1;
};
// The source by its id (a consumer id is not accepted), refusing a consumer
// id in use on any source of any kind; waits for a start of that id first.
Result<Taken> take_source(const std::string& source_id, const std::string& consumer_id);

// Records the consumer (moving it out of `consumer`) when the source is
// still the instance it was built on and the id is still free everywhere.
bool commit(const std::string& source_id, std::uint64_t instance, FileConsumer& consumer);

// Takes a committed consumer back out of that same instance.
std::optional<DetachedConsumer> take_back(const std::string& source_id, std::uint64_t instance,
                                          const std::string& id);

// Waits for the state (2 s), seeks accurately to `position` at `speed`, waits
// again; whether the seek was taken.
bool park_at(const std::string& id, GstElement* pipeline, SourceCells& cells, double position, double speed);

// A decode that never played restarts from where it stands.
void start_from_here(const std::string& id, GstElement* pipeline, SourceCells& cells, double speed);

}  // namespace zentor::file_source
