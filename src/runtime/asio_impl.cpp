// Asio and Beast are header-only by default; compiling them once here keeps every other unit
// small (Beast in particular is slow to compile).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
