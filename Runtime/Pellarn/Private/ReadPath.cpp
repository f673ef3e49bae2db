#include "PellarnInternal.h"
