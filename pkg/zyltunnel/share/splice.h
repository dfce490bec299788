// A tunnelled TCP connection on the SSH connection's own executor.
//
// Splice copies between a TCP socket and an SSH channel without a thread
// of its own: the socket lives on the executor (strand) of the channel's
// connection, so socket reads and writes, the channel's window and the
// cipher all run there, one after the other. Data read from the socket is
// handed to the channel as a view of the read buffer (sealed straight from
// it); data the channel received is written to the socket from the
// channel's own piece, which the splice shares (ReadOwned) until the write
// ends, since the channel may drop its hold before then. The read buffer starts at 32 KiB and doubles while
// reads fill it, up to 256 KiB.
//
// Each direction ends on its own: the socket's end becomes the channel's
// EOF, the channel's EOF a shutdown(SHUT_WR) of the socket, and both are
// closed once both directions ended. A failed read or write ends both at
// once: the failed side is closed and the other reset (a TCP reset for the
// socket), so a broken tunnel reaches the application as an error and not
// as the end of its data.
//
// ServeChannel is the connecting side (accept, dial the target, splice);
// OpenAndSplice the listening side (open a channel for an accepted socket,
// splice). Both log as HandleTCPStream and TCPProxy do.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/sshx/conn.h"
#include "pkg/zyltunnel/share/logger.h"

namespace share {

// Bytes carried: sent from the socket into the channel, received back.
struct Carried {
  std::int64_t sent = 0;
  std::int64_t received = 0;
};

// sock must be open on ex, the executor of ch's connection; done runs on
// ex once both directions stopped and both sides are closed.
void Splice(boost::asio::any_io_executor ex, boost::asio::ip::tcp::socket sock, std::shared_ptr<sshx::Channel> ch,
            std::function<void(Carried)> done);

// The connecting side of an incoming channel, on its connection's
// executor ex: accepts it, connects by TCP to target (host ":" port, "[v6]"
// too) and splices the two; done (may be null) runs when it is over,
// however it ended. The caller numbered the connection with stats.New().
// Logs "Remote failed (dial tcp <target>: <cause>)", "<stats>: Open" and
// "<stats>: Close (sent … received …)" (debug).
void ServeChannel(Logger log, ConnStats& stats, boost::asio::any_io_executor ex, std::shared_ptr<sshx::Channel> ch,
                  std::string target, std::function<void()> done);

// The listening side: opens a channel to target on conn for the accepted
// socket fd (owned from now on) and splices the two; done (may be null)
// runs when it is over. Logs "Stream error: <cause>" (info) when the open
// fails and "Close (sent … received …)" (debug) at the end.
void OpenAndSplice(Logger log, const std::shared_ptr<sshx::Conn>& conn, int fd, std::string target,
                   std::function<void()> done);

}  // namespace share
