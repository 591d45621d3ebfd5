// The files through which a test drives the stand-in audio devices, all in
// $ZENTOR_STANDIN_AUDIO_DIR (default: <tmp>/zentor-audio-standin-<uid>).
//
// devices.json, read at every probe and every open:
//   {"devices": [{
//      "uniqueId": "desk",     // absent: the device has no unique id
//      "name": "Desk",         // display name (capture entry)
//      "outName": "Desk Out",  // display name of the playback entry (default: name)
//      "in": 2, "out": 2,      // capture and playback channels (0: none)
//      "outMax": 8,            // the playback entry accepts 1..outMax channels
//      "outMask": "0x33",      // the playback entry imposes this channel mask
//      "transport": "usb",     // the entries' "transport"
//      "default": true,        // the playback entry is the default output
//      "hz": 440,              // the input's tone
//      "gains": [0.5, 0.25]}]} // the tone's amplitude per input channel
// A device the list lacks cannot be opened.
//
// Per device, named by the hexadecimal bytes of its unique id (<hex>):
//   <hex>.refuse  opening fails with the file's text
//   <hex>.stall   the input sends nothing, the output takes nothing
//   <hex>.error   the input posts one error with the file's text
//   <hex>.slow    opening blocks for the file's number of milliseconds
//   <hex>.stuck   the output cannot be stopped (its state change to NULL fails)
//   <hex>.out.f32 what the output received: interleaved 32-bit float,
//                 48 kHz, with its channel count in <hex>.out.channels
// clock.frozen    the device clock stops while it exists
#pragma once

#include <optional>
#include <string>

#include <gst/gst.h>

#include <nlohmann/json.hpp>

namespace zentor::audio_standin {

std::string control_dir();
std::string hex(const std::string& id);
// <dir>/<hex(id)><suffix>
std::string device_file(const std::string& id, const std::string& suffix);
bool exists(const std::string& path);
// The file's text, if it exists.
std::optional<std::string> read_text(const std::string& path);
// devices.json, or an empty list.
nlohmann::json script();
// The script's record of a device, if listed.
std::optional<nlohmann::json> device(const std::string& id);

// The "unique-id" property that both elements carry, kept as object data.
void install_unique_id(GObjectClass* klass, const char* blurb);
std::string unique_id(GstObject* obj);

}  // namespace zentor::audio_standin
