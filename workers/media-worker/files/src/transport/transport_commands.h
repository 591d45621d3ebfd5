// The file-transport commands ("file-transport-*", registered by this
// subsystem's register.cpp): the play clock of a consumer id kept in step
// with its preview, its file source and its Row Provider.
#pragma once

#include "zentor/core/command.h"

namespace zentor::transport_commands {

HandlerResult load(const Params& p);         // "file-transport-load"
HandlerResult get_state(const Params& p);    // "file-transport-get-state"
HandlerResult snapshot(const Params& p);     // "file-transport-snapshot"
HandlerResult get_preview(const Params& p);  // "file-transport-get-preview"
HandlerResult play(const Params& p);
HandlerResult pause(const Params& p);
HandlerResult stop(const Params& p);
HandlerResult seek(const Params& p);
HandlerResult set_speed(const Params& p);
HandlerResult set_loop(const Params& p);
HandlerResult set_keep_pitch(const Params& p);
HandlerResult set_in_point(const Params& p);
HandlerResult set_out_point(const Params& p);
HandlerResult clear_in_out(const Params& p);
HandlerResult go_to_start(const Params& p);
HandlerResult go_to_end(const Params& p);
HandlerResult step_forward(const Params& p);
HandlerResult step_backward(const Params& p);

// A paused position moved down onto the frame grid of `fps` (nothing moves
// when fps is not positive); never negative, 0 for NaN.
double align_to_frame(double position, double fps);

}  // namespace zentor::transport_commands
