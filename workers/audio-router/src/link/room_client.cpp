/*
 * Picks the client that joins rooms: a shared library named by an environment variable, or a
 * built-in client when none is named or loading fails. The built-in one still hands out audio
 * sources, but they take no frames, and its connect reports an error. Callers therefore get a
 * usable pointer on each path and see the failure at connect time.
 */
#include "zentor_audio_router/room_client.h"

#include <dlfcn.h>

#include <cstdlib>

#include "zentor_audio_router/out.h"

namespace zentor_audio_router::rtc {

namespace {

// With nothing to publish to, a frame is never taken.
class IdleSource final : public NativeAudioSource {
 public:
  explicit IdleSource(const AudioSourceOptions& o) : options_(o) {}
  AudioSourceOptions options() const override { return options_; }
  Capture capture_frame(std::span<const std::int16_t>, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return Capture::Failed;
  }

 private:
  AudioSourceOptions options_;
};

class BuiltinClient final : public Client {
 public:
  std::shared_ptr<NativeAudioSource> new_audio_source(const AudioSourceOptions& options) override {
    return std::make_shared<IdleSource>(options);
  }
  void connect(const std::string&, const std::string&, const RoomOptions&, RoomEventSink,
               Done<std::shared_ptr<Room>> done) override {
    // The callback runs on the caller's thread before connect returns, so a caller must not hold a
    // lock that its callback needs.
    done(zentor::Error(kNoClient));
  }
};

}  // namespace

std::shared_ptr<Client> builtin_client() { return std::make_shared<BuiltinClient>(); }

std::shared_ptr<Client> load_client() {
  const char* path = std::getenv("ZENTOR_AUDIO_ROUTER_ROOM_CLIENT");
  if (!path || !*path) return builtin_client();
  // Kept loaded for the life of the process.
  void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    out::elogf("room client {}: {}", path, why ? why : "cannot load");
    return builtin_client();
  }
  auto entry = reinterpret_cast<PluginEntry>(::dlsym(lib, kPluginEntry));
  // A missing symbol and an entry that returns null end alike: the built-in client is used, and
  // the library stays loaded.
  Client* client = entry ? entry() : nullptr;
  if (!client) {
    out::elogf("room client {}: no {}", path, kPluginEntry);
    return builtin_client();
  }
  out::elogf("room client {}", path);
  // The deleter does nothing, so dropping the last reference leaves the plugin's object alive.
  return std::shared_ptr<Client>(client, [](Client*) {});
}

}  // namespace zentor_audio_router::rtc
