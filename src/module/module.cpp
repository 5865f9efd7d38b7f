// The extension module `vorn_voice`: registration in a fixed order, the version and
// the module docstring.
#include <pybind11/pybind11.h>

#include "module/error.hpp"
#include "module/registry.hpp"

namespace py = pybind11;

// The docstring becomes the module's `__doc__`. Its example mints a token, joins a room through a
// pool, and keeps one decoder per peer, adding one on PeerJoined and dropping it on PeerLeft.
static const char* const kModuleDoc = R"doc(Python binding of the vorn_voice voice chat SDK.

Areas:
  * room connections and networking (VornConnectionPool, VornRoom, peer sockets);
  * audio encoding and decoding with the Opus codec (VornEncoder, VornDecoder);
  * the audio processing pipeline: voice activity detection (VAD), the audio
    processing module (APM), voice isolation (VI) and custom effects;
  * token generation (VornTokenGenerator).

Example::

    import asyncio
    import vorn_voice

    async def main():
        # Tokens are minted on a trusted server that holds the access key.
        generator = vorn_voice.VornTokenGenerator.from_access_key(ACCESS_KEY)
        token = generator.sign('{"uid": "alice", "rid": "lobby"}')

        async with vorn_voice.VornConnectionPool() as pool:
            room = pool.join_room("gateway.example.invalid", token)
            await room.joined()
            encoder = vorn_voice.VornEncoder()
            decoders = {}
            async for rpc in room.rpcs():
                if "PeerJoined" in rpc:
                    peer = rpc["PeerJoined"]["peer"]["peer_id"]
                    decoders[peer] = vorn_voice.VornDecoder()
                elif "PeerLeft" in rpc:
                    decoders.pop(rpc["PeerLeft"]["peer_id"], None)

    asyncio.run(main())
)doc";

// `mod_gil_not_used(false)` declares that the module still relies on the GIL, so a free-threaded
// interpreter turns the GIL back on when it imports the module.
PYBIND11_MODULE(vorn_voice, m, py::mod_gil_not_used(false)) {
    m.doc() = kModuleDoc;
    // The error class is bound first and the classes follow in the fixed order of
    // `register_classes`.
    vorn::py_module::register_error(m);
    vorn::py_module::register_classes(m);
    // `__version__` is the text of the `VORN_VERSION` macro.
    m.attr("__version__") = VORN_VERSION;
}
