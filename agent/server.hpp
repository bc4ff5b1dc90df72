#pragma once
// The HTTP/1.1 listener: accepts connections, reads request heads, answers
// what the HTTP layer answers by itself, and hands each request to the
// WebSocket endpoint.
#include <cstdint>
#include <string>

struct ServeFailure {
  std::string text;        // what to log
  bool portTaken = false;  // listening failed: another socket holds the port
};

// Serves on host:port until serving fails; returns why.
ServeFailure serve(const std::string& host, uint16_t port);
