// The checks of jevq check that keep state between runs in the state directory (state.h): the
// log watch, which reports on each run only the lines added since the previous one, each exactly
// once, and the CRC check, whose --changed compares with the CRC of the last run.
#pragma once

#include "jevq/check_result.h"

// The log test: follows the agent's bookmark across runs, notices a replaced or truncated file,
// and follows the agent's "more" flag within the time-out.
PluginResult LogCheck(const CheckOptions& opt, const CheckExchange& exchange, long long deadlineMs);

// The crc test: the CRC against --expect, or (--changed) against the CRC of the last run.
PluginResult CrcCheck(const CheckOptions& opt, const CheckExchange& exchange, long long deadlineMs);
