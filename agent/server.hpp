#pragma once
// The HTTP/1.1 listener: accepts connections, reads request heads, answers
// what the HTTP layer answers by itself, and hands each request to the
// WebSocket endpoint.
#include <cstdint>
#include <string>

#include "result.hpp"

// Serves on host:port until serving fails, and returns that failure: its
// text is what to log, and its kind is AddressInUse when another socket
// holds the port.
Result<> serve(const std::string& host, uint16_t port);
