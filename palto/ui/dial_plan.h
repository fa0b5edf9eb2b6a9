// Dial plan: when a dialled number is complete, and how it is rewritten.
#pragma once

struct dial_plan;

// The one dial-plan record of the process, or none (logged).
dial_plan *create_dial_plan(void);
void dial_plan_buf_clearup(void);
