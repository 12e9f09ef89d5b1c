#pragma once
// What a command handler needs of its connection: the type, and the ways to answer on it.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/wsconn.hpp"

namespace service {

// Queues one message for `conn` and returns at once; the connection's writer sends its messages
// in the order queued. Every message to a connection goes here. Fails when the connection is
// closed or was closed because its client stopped reading.
base::Error writeWS(const server::Conn& conn, std::string_view message);

// Sends an encoded reply; an encoding or write failure is logged as handlers log them.
void sendEncoded(const server::Conn& conn, const base::Result<std::string>& encoded);
// Encodes and sends a reply envelope.
void sendReply(const server::Conn& conn, std::string command, std::string payload);

}  // namespace service
