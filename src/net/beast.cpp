// Beast's non-template code (HTTP parser tables, WebSocket handshake helpers, error categories),
// compiled once here instead of inline in every file that includes Beast's headers. Every target
// that links agent_beast compiles Beast in this mode (BOOST_BEAST_SEPARATE_COMPILATION).
//
// The frame masking is left out here and compiled in beast_mask.cpp on its own: its include
// guard, defined first, makes the include below skip it.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
