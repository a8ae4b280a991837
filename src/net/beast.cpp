// Beast's non-template code (HTTP parser tables, WebSocket handshake helpers, frame masking, error
// categories), compiled once here instead of inline in every file that includes Beast's headers.
// Every target that links agent_beast compiles Beast in this mode (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
