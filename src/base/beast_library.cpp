// Beast's compiled parts, built once for the whole program: every file that uses Beast compiles
// with BOOST_BEAST_SEPARATE_COMPILATION (set on vexo_base). Its WebSocket random generator is
// left out; base/ws_random.cpp takes its place.
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP
#include <boost/beast/src.hpp>
