// The phone UI's one record.
#include "palto/ui/palto.h"

palto_struct g_palto;
