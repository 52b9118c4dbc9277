/*
 * Forwards each TCPConnection call to its Impl, which owns the socket, receive thread and
 * handlers. Two steps are its own: construction first joins threads left by connections released
 * on their own receive thread, then connects; destruction on the receive thread passes the Impl to
 * ReleaseOnReceiveThread, so that thread finishes the teardown once its loop stops.
 */
#include "communication/tcpConnection.h"

#include <utility>

#include "communication/tcpConnectionImpl.h"
#include "utilities/deferredJoins.h"

namespace pelno::communication {

// Without a cancellation only CONNECT_TIMEOUT bounds a connect.
TCPConnection::TCPConnection(std::string_view const& host, unsigned port) : TCPConnection(host, port, nullptr) {}

TCPConnection::TCPConnection(std::string_view const& host, unsigned port,
                             std::shared_ptr<pelno::utilities::Cancellation> cancellation)
    : impl(std::make_unique<Impl>(std::move(cancellation))) {
  // Threads of connections released on their own receive thread end quickly; collect them here.
  pelno::utilities::DeferredJoins::Instance().JoinAll();
  impl->Connect(host, port);
}

TCPConnection::~TCPConnection() {
  // Elsewhere the unique_ptr destroys the Impl here, and its disconnect joins the receive thread.
  if (impl && impl->IsReceiveThread()) Impl::ReleaseOnReceiveThread(std::move(impl));
}

bool TCPConnection::IsConnected() const { return impl->IsConnected(); }

void TCPConnection::SendSync(std::shared_ptr<IMessage>& message) { impl->SendSync(message); }

void TCPConnection::SetMessageParser(std::shared_ptr<IParser> parser) { impl->SetMessageParser(std::move(parser)); }

void TCPConnection::SetErrorHandler(ErrorHandler handler) {
  // Passed as null, not wrapped: a wrapper around an empty function would be stored and throw
  // std::bad_function_call when called.
  if (!handler) {
    impl->SetErrorHandler(nullptr);
    return;
  }
  // The link number is dropped, so reports from a link a reconnect has replaced reach this handler
  // too.
  impl->SetErrorHandler([handler = std::move(handler)](std::string const& message, std::error_code error, uint64_t) {
    handler(message, error);
  });
}

void TCPConnection::SetLinkErrorHandler(LinkErrorHandler handler) { impl->SetErrorHandler(std::move(handler)); }

void TCPConnection::Close() { impl->Close(); }

void TCPConnection::AttemptReconnect() { impl->AttemptReconnect(); }

void TCPConnection::SetReconnectHandler(std::function<void()> handler) {
  impl->SetReconnectHandler(std::move(handler));
}

uint64_t TCPConnection::LinkNumber() const { return impl->LinkNumber(); }

void TCPConnection::LimitSendStalls(std::chrono::milliseconds limit) { impl->LimitSendStalls(limit); }

}  // namespace pelno::communication
