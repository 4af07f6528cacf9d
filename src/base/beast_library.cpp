// Beast's compiled parts (the HTTP parser, field tables, the WebSocket handshake's hashing and
// masking, error categories), built once here. Every other file is compiled with
// BOOST_BEAST_SEPARATE_COMPILATION (set on vexo_base for all who link it) and sees their
// declarations only. Its WebSocket random generator is left out: base/ws_random.cpp takes its
// place.
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP
#include <boost/beast/src.hpp>
