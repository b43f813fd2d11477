// Outbound budgets against reflection: the protocols have no handshake, so
// a request with a forged source makes the server send many times its size
// to a victim. Off unless the operator sets a budget.
#pragma once
#include <cstdint>

// Bytes per second to one destination address and to all of them; 0 = no limit.
void budget_set(uint32_t per_addr, uint32_t total);
// Read VXDIRSRV_BUDGET_ADDR and VXDIRSRV_BUDGET_TOTAL; false with a message
// on stderr when one is not a number.
bool budget_from_env();
bool budget_on();
// Whether n more bytes may go to addr (network order) at time now_ms; takes
// them from the budgets when they may.
bool budget_take(uint32_t addr, int n, int64_t now_ms);
// Datagrams the budgets have held back.
extern uint64_t budget_dropped;
