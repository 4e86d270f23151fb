// The simulator's event loops run on Boost.Asio: its web page's server
// (Boost.Beast) needs Boost.Asio, and one program takes one Asio.
#pragma once

#include <boost/asio.hpp>

namespace asio = boost::asio;
