#pragma once
// Inside src/net only: the socket under a LoopbackConnection, for the protocols built on
// it (loopback_server). Including Asio's socket header here keeps it out of
// loopback_listener.h.
#include <boost/asio/ip/tcp.hpp>

#include "src/net/loopback_listener.h"

namespace vorn::net {

struct LoopbackConnection::Impl {
  explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
};

}  // namespace vorn::net
