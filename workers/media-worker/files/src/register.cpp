#include "zentor/files/register.h"

#include "zentor/files/file_source.h"
#include "zentor/files/glue.h"

namespace zentor::files {

void register_files(main::OwnerRegistry& registry) {
  namespace fs = file_source;
  registry.add_handler("file-source-start", fs::start_file_source);
  registry.add_handler("file-source-stop", fs::stop_file_source);
  registry.add_handler("file-add-srt-consumer", fs::add_file_srt_consumer);
  registry.add_handler("file-add-decklink-sink-consumer", fs::add_file_decklink_consumer);
  registry.add_handler("file-remove-consumer", fs::remove_file_consumer);
  registry.set_cleanup(main::CleanupSlot::FileSources, fs::cleanup_all_file_sources);
  registry.set_stats_lookup(main::StatsOwner::FileSource, fs::file_consumer_stats);
  registry.set_file_glue(make_file_glue());
}

}  // namespace zentor::files
