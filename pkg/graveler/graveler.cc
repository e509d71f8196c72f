// The error values and records are header-only; this unit carries the generated records.
#include "pkg/graveler/graveler.h"
