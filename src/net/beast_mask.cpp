// Beast's frame masking: every byte the agent sends to the service passes through it once (a
// client masks every frame). Compiled fully optimised, whatever the build type: the loop then
// masks 16 bytes at a time instead of one, which is a fifth of a file transfer's processor time
// on a size-optimised build.
#include <boost/beast/websocket/detail/mask.hpp>

#include <boost/beast/websocket/detail/mask.ipp>
