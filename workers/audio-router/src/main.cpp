/*
 * Hands the command line to the engine and returns its result as the exit status.
 */
#include "zentor_audio_router/engine.h"

int main(int argc, char** argv) { return zentor_audio_router::run(argc, argv); }
