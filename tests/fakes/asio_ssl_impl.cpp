// Asio's TLS layer compiled once; only the fakes speak TLS through Asio (the program's own
// HTTPS goes through libcurl).
#include <boost/asio/ssl/impl/src.hpp>
