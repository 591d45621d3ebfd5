// zentor-decklink-output-capabilities [--status]
//
// Lists what every installed DeckLink device can play out, one JSON object
// per device and line; with --status only whether each device is busy.
// Exit status 2 when the DeckLink API cannot be loaded, else 0.
#include <cstring>
#include <iostream>

#include "capabilities.h"
#include "decklink_api.h"

int main(int argc, char** argv) {
  const bool status_mode = argc > 1 && std::strcmp(argv[1], "--status") == 0;
  decklink_api::Iterator* iterator = decklink_api::create_iterator();
  if (!iterator) return 2;
  decklink_caps::list_devices(*iterator, status_mode, std::cout);
  iterator->Release();
  return 0;
}
