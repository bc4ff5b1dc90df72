#pragma once
// The HTTP/1.1 listener: accepts connections, reads request heads, answers
// what the HTTP layer answers by itself, and hands each request to the
// WebSocket endpoint.
#include <cstdint>
#include <string>

// Serves on host:port until serving fails; returns the failure's text.
std::string serve(const std::string& host, uint16_t port);
