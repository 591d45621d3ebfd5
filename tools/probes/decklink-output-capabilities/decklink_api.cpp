#include "decklink_api.h"

#include <dlfcn.h>

#include <mutex>

namespace decklink_api {

Iterator* create_iterator() {
  // The library is looked up once per process; a missing library or entry
  // point leaves no iterator.
  static std::once_flag once;
  static CreateIteratorFn create = nullptr;
  std::call_once(once, [] {
    void* lib = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    create = reinterpret_cast<CreateIteratorFn>(dlsym(lib, kEntryPoint));
  });
  return create ? create() : nullptr;
}

}  // namespace decklink_api
