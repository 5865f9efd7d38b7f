#include "module/registry.hpp"

namespace vorn::py_module {

void register_classes(pybind11::module_& m) {
    // Fixed order: VornConnectionPool, VornRoom, VornConnectionStats, VornDatagram,
    // VornDatagramStream, VornRpcStream, VornSocket, VornSocketInfo, VornSocketMessage,
    // VornSocketStream, VornSocketType, VornEncoder, VornDecoder, VornAudioEncoderConfig,
    // VornAudioDecoderConfig, VornPosition, VornPipeline, VornVadConfig,
    // VornVadSensitivity, VornApmConfig, VornNoiseSuppressionLevel,
    // VornGainControllerVersion, VornViConfig, VornEffectType, VornTokenGenerator,
    // VornCipher, VornCryptoPeerStatus. A class joins at its place once it exists.
    bind_connection_pool(m);
    bind_room(m);
    bind_encoder(m);
    bind_decoder(m);
    bind_encoder_config(m);
    bind_decoder_config(m);
    bind_position(m);
    bind_pipeline(m);
    bind_vad_config(m);
    bind_effect_type(m);
    bind_token_generator(m);
}

}  // namespace vorn::py_module
