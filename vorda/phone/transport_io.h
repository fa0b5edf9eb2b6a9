// Socket callbacks of the SIP socket, registered by the phone; context: the app.
#pragma once

#include "vorda/runtime/ksock.h"

int transport_send(ksock *ks);
int transport_recv(ksock *ks);
int transport_error(ksock *ks);
