// XXH3 as the remote tier hashes with it: the xxhash library's own names.
#pragma once

#include <xxhash.h>
// The library itself is built for the baseline instruction set; its
// dispatching entry points, which these names then stand for, use the
// widest vector unit the processor has for the same hash values: about four
// times as fast on a large value, which every remote hit and offer hashes.
#if (defined(__x86_64__) || defined(__i386__)) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif
