// Asio's compiled parts (the reactor, sockets, resolver, error categories and the TLS engine),
// built once here. Every other file is compiled with BOOST_ASIO_SEPARATE_COMPILATION (set on
// vexo_base for all who link it) and sees their declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
