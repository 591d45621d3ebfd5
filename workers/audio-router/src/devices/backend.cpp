/*
 * Picks the device back end: the platform's own, or one built by a shared library whose path comes
 * from the environment. An unset or empty path falls back silently, a library that fails to load
 * or yields no plugin falls back with a log line, so the caller gets a usable value either way.
 */
#include <dlfcn.h>

#include <cstdlib>

#include "zentor_audio_router/backend_plugin.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::device {

BackendPlugin load_backend() {
  const char* path = std::getenv("ZENTOR_AUDIO_ROUTER_DEVICE_BACKEND");
  if (!path || !*path) return BackendPlugin{Backend::platform(), std::nullopt};
  // Kept loaded for the life of the process.
  void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    out::elogf("device back end {}: {}", path, why ? why : "cannot load");
    return BackendPlugin{Backend::platform(), std::nullopt};
  }
  auto entry = reinterpret_cast<BackendEntry>(::dlsym(lib, kBackendEntry));
  BackendPlugin* plugin = entry ? entry() : nullptr;
  if (!plugin) {
    out::elogf("device back end {}: no {}", path, kBackendEntry);
    return BackendPlugin{Backend::platform(), std::nullopt};
  }
  out::elogf("device back end {}", path);
  // The entry function hands over a heap object that is owned here, so it is deleted after the
  // copy.
  BackendPlugin copy = *plugin;
  delete plugin;
  return copy;
}

}  // namespace zentor_audio_router::device
