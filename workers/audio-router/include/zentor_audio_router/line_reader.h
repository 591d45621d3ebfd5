// The router reads its standard input with the shared bounded line reader.
#pragma once

#include "zentor/line_reader.h"

namespace zentor_audio_router {

using zentor::InputLine;
using zentor::LineReader;
using zentor::read_lines;

}  // namespace zentor_audio_router
