#pragma once
#include <string_view>

// Whether a page from this origin may open a connection: one of the known
// playground origins exactly, or a preview deployment of the playground.
// An empty origin (a client that sends none) is refused.
bool allowed(std::string_view origin);
