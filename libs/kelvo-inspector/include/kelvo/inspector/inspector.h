// The system inspector: monitor, health grading, codec detection and the
// JSON forms of its records.
#pragma once

#include "kelvo/inspector/codecs.h"
#include "kelvo/inspector/health.h"
#include "kelvo/inspector/log.h"
#include "kelvo/inspector/monitor.h"
#include "kelvo/inspector/platform.h"
#include "kelvo/inspector/report.h"
#include "kelvo/inspector/types.h"
