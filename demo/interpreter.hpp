#pragma once
// Performs a decoded program: prints its lines, waits, loops, and returns
// the status to exit with.
#include <cstdint>

#include "program.hpp"

namespace demo {

int64_t perform(const Program& program);

}  // namespace demo
