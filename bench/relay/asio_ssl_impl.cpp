// Asio's TLS layer, compiled once for the benchmark's upstream (the program's own HTTPS goes
// through libcurl and never needs it).
#include <boost/asio/ssl/impl/src.hpp>
