// The application record of vorda.
#include "vorda/runtime/app.h"

char gs_buffer[GS_BUFFER_SIZE];
