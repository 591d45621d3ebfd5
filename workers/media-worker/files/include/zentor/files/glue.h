// The file glue the worker core's dispatcher calls around "file-source-start"
// and the file consumer adds: transport state, mirroring and the preview
// upgrade, served from the file transports and file sources of this folder.
#pragma once

#include <memory>

#include "zentor/core/owners.h"

namespace zentor::files {

std::shared_ptr<main::FileGlueServices> make_file_glue();

// The file transport of `id` as the glue and the preview's deferred seek
// read it (the play clock advanced); nothing without one.
std::optional<main::TransportView> transport_view(const std::string& id);

}  // namespace zentor::files
