/*
 * Accepts TCP connections on one endpoint and hands each socket to a callback. The acceptor and
 * its retry timer live on one strand. Open binds and listens, then dispatches the first Accept.
 * Each completion in OnAccept does one of three things: it delivers the socket and accepts again,
 * it stops after Close or a terminal error, or it waits kAcceptRetryDelay after a resource
 * shortage before accepting again. Every handler holds a shared_ptr to the listener, so the
 * listener must be owned by one and lives until its last pending operation ends.
 */
#include "platform/http/listener.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "platform/http/server_config.h"

namespace Lumo::Transport::PicoHttp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The length of the kernel's queue of connections not yet accepted.
constexpr int kBacklog = 128;

}  // namespace

// ENFILE is matched by value in the system category as well as through the named errors.
bool IsDelayAcceptError(const error_code& ec) {
  // Running out of descriptors (ours or the system's) or of kernel memory
  // passes once connections close; it must not end the listener for good.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

Listener::Listener(asio::io_context& io, std::string family, std::shared_ptr<Log::Logger> logger,
                   AcceptCallback onAccept, ExecutorPicker connectionExecutor)
    : io_(io),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      delay_(strand_),
      family_(std::move(family)),
      logger_(std::move(logger)),
      onAccept_(std::move(onAccept)),
      connectionExecutor_(std::move(connectionExecutor)) {}

error_code Listener::Open(const tcp::endpoint& endpoint) {
  error_code ec;
  if (acceptor_.is_open()) {
    ec = asio::error::already_open;
  } else {
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // v6_only keeps an IPv6 listener from also taking IPv4 connections, so a separate IPv4
    // listener can bind the same port.
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(kBacklog, ec);
    // The bound endpoint is read back, so a requested port of 0 is logged and kept as the port the
    // kernel chose.
    if (!ec) endpoint_ = acceptor_.local_endpoint(ec);
    // Any failed step closes the acceptor again, so a later Open can retry. An Open on an already
    // open acceptor fails with already_open and leaves it as it is.
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
    }
  }
  if (ec) {
    LUMO_LOG(logger_, Log::kInfo) << family_
                                  << " Failed to listen on: " << EndpointToString(endpoint)
                                  << " ec: " << ec.category().name() << ":" << ec.value() << "\n";
    return ec;
  }
  LUMO_LOG(logger_, Log::kInfo) << "Listening on: " << EndpointToString(endpoint_) << "\n";
  // Cleared only on success, so an Open after Close accepts again.
  closed_ = false;
  // The first accept starts on the strand, where the acceptor and the timer are used.
  asio::dispatch(strand_, [self = shared_from_this()] { self->Accept(); });
  return {};
}

void Listener::Close() {
  // closed_ is set first, so the aborted accept or timer completion that cancel and close cause
  // ends without accepting again.
  closed_ = true;
  error_code ignored;
  delay_.cancel();
  acceptor_.close(ignored);
}

void Listener::Accept() {
  if (closed_) return;
  // Each accepted socket gets a new strand of its own, separate from the listener's.
  acceptor_.async_accept(asio::make_strand(io_),
                         [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void Listener::OnAccept(const error_code& ec, tcp::socket socket) {
  if (!ec && connectionExecutor_) {
    // The executor is picked now, as the connection arrives, so connections
    // spread evenly whichever listener they come through.
    error_code moveError;
    const auto protocol = socket.local_endpoint(moveError).protocol();
    tcp::socket::native_handle_type fd = -1;
    // The descriptor is released from the socket and assigned to a new socket on the picked
    // executor. If assign fails, the fd is closed here, since no socket owns it.
    if (!moveError) fd = socket.release(moveError);
    if (!moveError) {
      tcp::socket moved(connectionExecutor_());
      moved.assign(protocol, fd, moveError);
      if (moveError) ::close(fd);
      socket = std::move(moved);
    }
    // A failed move drops only this connection; the listener keeps accepting.
    if (moveError) {
      LUMO_LOG(logger_, Log::kError) << "Accept Error: " << moveError.message() << "\n";
      Accept();
      return;
    }
  }
  if (!ec) {
    onAccept_(std::move(socket));
    Accept();
    return;
  }
  // An abort from Close, or any error once closed_ is set, ends the loop quietly.
  if (closed_ || ec == asio::error::operation_aborted) return;

  const bool delay = IsDelayAcceptError(ec);
  LUMO_LOG(logger_, Log::kError) << "Accept Error: " << ec.message()
                                 << (delay ? ";DelayAcceptError" : ";TerminalAcceptError")
                                 << ".Acceptor info:" << family_ << " "
                                 << EndpointToString(endpoint_) << "\n";
  if (!delay) return;  // this listener stops; the other one and open connections go on
  delay_.expires_after(kAcceptRetryDelay);
  delay_.async_wait([self = shared_from_this()](const error_code& timerError) {
    // A timer failure other than an abort is logged but still leads to the next accept.
    if (self->closed_ || timerError == asio::error::operation_aborted) return;
    if (timerError) {
      LUMO_LOG(self->logger_, Log::kError)
          << "Delay timer Accept Error:" << timerError.message() << "\n";
    }
    self->Accept();
  });
}

}  // namespace Lumo::Transport::PicoHttp
