// The loadable module: everything lives in the internal library, linked in
// whole; the version script keeps only IPellarn::CreatePellarn visible.
#include "IPellarn.h"
