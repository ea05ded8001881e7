#pragma once

// A unit compiled with a target's instruction-set flags (a conversion row of
// that target, a kernel file) defines QUELLON_TARGET as the target's name
// before any include; everything else is plain code. The inline functions
// and templates of the internal headers live in that inline namespace, so
// that a copy compiled with one target's instructions is never shared with
// the units of another: the linker keeps one of several weak copies.

#ifndef QUELLON_TARGET
#define QUELLON_TARGET baseline
#endif
