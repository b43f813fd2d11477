// What the shared registry may do to the tables: put an entry that another
// directory server made, and take one out, without a console line or a
// trace line, keeping every index right. The operator's test zone is this
// server's own and is never touched here.
#pragma once
#include <string>
#include <string_view>

#include "server/tables.h"

// Whether z is one of this server's own that are never shared.
bool zone_private(const zone_ &z);

// Make the entry named rec.name hold rec (a new one goes at the end of the
// table). False when the name is this server's test zone or the table has no
// free slot.
bool zone_put(const zone_ &rec);
// Take the zone named name out of the table; false when there is none (or
// it is the test zone).
bool zone_take(std::string_view name);

// The same for name locks (the caller rewrites locks.dat).
bool lock_put(const namelock_ &rec);
bool lock_take(std::string_view name);
