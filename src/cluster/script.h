// The registry's script, run inside Redis (EVALSHA after SCRIPT LOAD).
#pragma once

extern const char reg_script[];
