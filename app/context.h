// The start of a fresh run: the program-wide records of core/ put back to
// their load-time values.
#pragma once

#include "core/context.h"

// Puts every program-wide variable back to its load-time value, as a fresh
// start of the program finds them.  The entry calls it first.
void ResetProgramState();
