/*
 * Gives the DeckLink lock and registration calls fixed answers: acquiring a lock returns an error,
 * the lock path is empty, both queries say false, and the register, release, close and cleanup
 * calls return at once. A pending registration stores just its tag and device number; the pipeline
 * and sink bin passed to it are not kept.
 */
#include "zentor/outputs/decklink_outputs.h"

namespace zentor::output_consumer {
std::string decklink_lock_path(int device_number) { return {}; }
Result<void> acquire_decklink_output_lock(int device_number) { return Error("not built yet"); }
PendingDecklinkRegistration::PendingDecklinkRegistration(GstElement* pipeline, GstElement* sink_bin, std::string tag,
                                                         int device_number)
    : tag_(std::move(tag)), device_number_(device_number) {}
PendingDecklinkRegistration::~PendingDecklinkRegistration() = default;
PendingDecklinkRegistration::PendingDecklinkRegistration(PendingDecklinkRegistration&& other) noexcept = default;
void register_decklink_output(PendingDecklinkRegistration pending) {}
void release_decklink_output_device(int device_number) {}
void close_all_decklink_outputs() {}
void release_decklink_outputs_in(GstElement* pipeline) {}
void spawn_decklink_cleanup(GstElement* pipeline, GstElement* sink_bin, int device_number, const std::string& tag) {}
bool decklink_output_registered(int device_number) { return false; }
bool decklink_output_locked(int device_number) { return false; }
}  // namespace zentor::output_consumer
