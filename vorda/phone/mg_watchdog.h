// The watchdog connection of a line to its media gateway: it carries nothing
// and only tells that the gateway went away.
#pragma once

struct ksock;

// Socket callbacks; the record's context is the line. Each gives 0.
int mg_trans_send(ksock *sock);
// Drops what arrives; an end of the connection or a read error restarts.
int mg_trans_recv(ksock *sock);
// Restarts unless the connection was already ended (fd -1).
int mg_trans_error(ksock *sock);
