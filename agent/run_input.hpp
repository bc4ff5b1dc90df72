#pragma once
// What a page that said hello types for its programs: {"type":"stdin"}
// gives text, {"type":"stdin_end"} ends the input. Both go to the
// connection's interactive run started last that is still going; with none,
// they have no effect and no reply.
#include <string_view>

#include "runner.hpp"

void giveInput(ConnectionRuns& runs, std::string_view text);
void endInput(ConnectionRuns& runs);
