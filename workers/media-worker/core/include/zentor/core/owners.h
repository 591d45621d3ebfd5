// How the subsystems of the worker plug into its core. At start-up every
// subsystem is handed the one OwnerRegistry and registers what it owns: the
// handlers of its commands, its shutdown clean-up, its pipeline lookups and
// the services the core's own commands call. The dispatcher only knows this
// registry; a command whose owner registered nothing is answered with an
// error naming the command.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"

namespace zentor::main {

// The subsystem that serves a command.
enum class Owner {
  WorkerCore,     // row-provider player, file transport, preview, probe, timecode, RTP for an SFU
  FilePlayback,   // file sources, generators, test cards
  LiveInputs,     // SRT, NDI, AJA, RTP bridges
  Encoding,       // capabilities, introspection, keyframes
  DeckLink,       // DeckLink capture and verification
  WebRtc,         // UE PS2, SFU, P2P
  SystemInspector,
};
std::string_view owner_name(Owner o);

struct CommandEntry {
  std::string_view name;
  Owner owner;
};
// The worker's 114 commands in match order.
const std::array<CommandEntry, 114>& command_table();

// Shutdown clean-ups, in the order the worker runs them.
enum class CleanupSlot {
  DecklinkOutputs,
  RowProviders,
  Ndi,
  DecklinkSources,
  Aja,
  Sfu,
  RtpBridges,
  P2p,
  UePs2,
  Generators,
  FileSources,
  SrtSources,
};
inline constexpr int kCleanupSlots = 12;

// Owners of source pipelines asked by "describe-pipeline" and
// "apply-pipeline-override", in the order they are asked.
enum class PipelineOwner { Ndi, Srt, Generator, DeckLink, Aja };
inline constexpr int kPipelineOwners = 5;

// Owners asked by "srt-consumer-stats", in the order they are asked.
enum class StatsOwner { SrtSource, Ndi, DeckLink, Aja, Generator, FileSource };
inline constexpr int kStatsOwners = 6;

// One edit of "apply-pipeline-override": the value is already text.
struct PropertyEdit {
  std::string element;
  std::string property;
  std::string value;
};

using DescribeLookup = std::function<std::optional<Json>(const std::string& consumer_id)>;
// Returns the per-edit result objects, or nothing when the owner does not
// know the consumer.
using OverrideLookup =
    std::function<std::optional<std::vector<Json>>(const std::string& consumer_id, const std::vector<PropertyEdit>&)>;
using StatsLookup = std::function<std::optional<Json>(const std::string& consumer_id)>;

// The system inspector as the worker's system commands see it.
class SystemMonitorService {
 public:
  virtual ~SystemMonitorService() = default;
  virtual Result<Json> snapshot_json() = 0;  // "system-snapshot"
  virtual Result<Json> health_json() = 0;    // "system-health"
};
using SystemMonitorFactory = std::function<Result<std::unique_ptr<SystemMonitorService>>()>;

// The file transport of one consumer id as the dispatcher's glue reads it.
struct TransportView {
  std::string file_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double position = 0.0;
  double speed = 1.0;
  bool playing = false;
  bool loop_enabled = false;
  bool keep_pitch = false;
  std::optional<double> in_point;
  std::optional<double> out_point;
};

// What the dispatcher's file glue needs of the file transport table and the
// file sources. Registered by whoever owns them; each call is a no-op
// returning nothing/false when that id is unknown.
class FileGlueServices {
 public:
  virtual ~FileGlueServices() = default;
  // The transport's state, advanced by its play clock; nothing without one.
  virtual std::optional<TransportView> transport_state(const std::string& id) = 0;
  virtual bool mirror_set_in_out(const std::string& id, std::optional<double> in, std::optional<double> out) = 0;
  virtual bool mirror_set_loop(const std::string& id, bool loop) = 0;
  virtual bool mirror_set_keep_pitch(const std::string& id, bool keep) = 0;
  virtual bool mirror_set_speed(const std::string& id, double speed) = 0;
  // After a file source (re)started: move the preview of that id onto the
  // source's shared decode when a preview server runs (the preview upgrade).
  virtual void upgrade_preview(const std::string& id, const TransportView& state) = 0;
};

class OwnerRegistry {
 public:
  // Runs the command on the lane `lane` (a few threads of its own, in
  // arrival order) instead of the command pool: a family whose commands may
  // wait long or come in floods never fills the pool the others need.
  void add_lane(std::string_view command, std::string lane);
  // The lane of a command; null when it runs on the command pool.
  const std::string* lane(std::string_view command) const;
  // Registers the handler of a command of the table. Registering a name that
  // is not in the table, or twice, is a programming error (throws).
  void add_handler(std::string_view command, Handler handler);
  const Handler* handler(std::string_view command) const;

  void set_cleanup(CleanupSlot slot, std::function<void()> fn);
  // Runs every registered clean-up in slot order.
  void run_cleanups() const;

  void set_describe_lookup(PipelineOwner owner, DescribeLookup fn);
  void set_override_lookup(PipelineOwner owner, OverrideLookup fn);
  std::vector<DescribeLookup> describe_lookups() const;  // in asking order
  std::vector<OverrideLookup> override_lookups() const;  // in asking order

  void set_stats_lookup(StatsOwner owner, StatsLookup fn);
  std::vector<StatsLookup> stats_lookups() const;  // in asking order

  void set_override_validator(std::function<Result<void>(const std::string& pipeline)> fn);
  const std::function<Result<void>(const std::string&)>& override_validator() const { return validator_; }

  void set_vm_mode_setter(std::function<void(bool)> fn);
  const std::function<void(bool)>& vm_mode_setter() const { return vm_mode_; }

  void set_system_monitor_factory(SystemMonitorFactory fn);
  const SystemMonitorFactory& system_monitor_factory() const { return monitor_factory_; }

  // The verification modes "srt-pixel-verify" and "decklink-pixel-verify":
  // each takes the whole argument list, program name first.
  using VerifyEntry = std::function<Result<void>(const std::vector<std::string>& args)>;
  void set_pixel_verify(std::string_view mode, VerifyEntry fn);
  const VerifyEntry* pixel_verify(std::string_view mode) const;

  void set_file_glue(std::shared_ptr<FileGlueServices> svc);
  FileGlueServices* file_glue() const { return file_glue_.get(); }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, std::string, std::less<>> lanes_;
  std::array<std::function<void()>, kCleanupSlots> cleanups_{};
  std::array<DescribeLookup, kPipelineOwners> describe_{};
  std::array<OverrideLookup, kPipelineOwners> override_{};
  std::array<StatsLookup, kStatsOwners> stats_{};
  std::function<Result<void>(const std::string&)> validator_;
  std::function<void(bool)> vm_mode_;
  SystemMonitorFactory monitor_factory_;
  std::shared_ptr<FileGlueServices> file_glue_;
  std::map<std::string, VerifyEntry, std::less<>> verify_;
};

// The process-wide registry. Filled before the command loop starts and only
// read afterwards.
OwnerRegistry& owners();

}  // namespace zentor::main

namespace zentor::main {
// Registers the commands the worker core serves itself.
void register_core(OwnerRegistry& registry);
}  // namespace zentor::main
