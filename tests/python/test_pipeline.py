"""VornPipeline as handed out by an encoder; the encoder tests skip until it exists."""

import json

import pytest

import vorn_voice


@pytest.fixture
def encoder():
    if not hasattr(vorn_voice, "VornEncoder"):
        pytest.skip("vorn_voice has no VornEncoder yet")
    return vorn_voice.VornEncoder(vorn_voice.VornAudioEncoderConfig())


def test_new_encoder_has_an_empty_pipeline(encoder):
    pipeline = encoder.pipeline
    assert isinstance(pipeline, vorn_voice.VornPipeline)
    assert pipeline.effect_count == 0
    assert pipeline.dump() == "[]"
    assert json.loads(pipeline.dump()) == []


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda p: p.get_effect_id(0), "index 0 out of bounds for index (max: 0)"),
        (lambda p: p.remove_effect(12345), "effect with id 12345 not found"),
        (lambda p: p.get_effect_index(12345), "effect with id 12345 not found"),
        (lambda p: p.get_effect_type(12345), "effect with id 12345 not found"),
        (lambda p: p.move_effect(12345, 1), "index 1 out of bounds for new_index (max: 0)"),
        (lambda p: p.move_effect(12345, 0), "effect with id 12345 not found"),
    ],
)
def test_failures_raise_vorn_error_with_exact_text(encoder, call, text):
    with pytest.raises(vorn_voice.VornError) as info:
        call(encoder.pipeline)
    assert str(info.value) == text
    assert encoder.pipeline.effect_count == 0


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.get_effect_id(-1), OverflowError),
        (lambda p: p.remove_effect(-1), OverflowError),
        (lambda p: p.remove_effect(2**32), OverflowError),
        (lambda p: p.remove_effect("1"), TypeError),
        (lambda p: p.get_effect_id(0.0), TypeError),
    ],
)
def test_argument_errors_come_from_the_binding_layer(encoder, call, error):
    with pytest.raises(error):
        call(encoder.pipeline)


def test_pipeline_objects_of_one_encoder_share_the_pipeline(encoder):
    first, second = encoder.pipeline, encoder.pipeline
    assert first.effect_count == second.effect_count == 0
    if not hasattr(first, "insert_vad"):
        pytest.skip("no effect kind can be inserted from Python yet")
    effect_id = first.insert_vad(0, vorn_voice.VornVadConfig())
    assert second.effect_count == 1
    assert second.get_effect_index(effect_id) == 0
    assert second.get_effect_type(effect_id) == vorn_voice.VornEffectType.Vad
    second.remove_effect(effect_id)
    assert first.effect_count == 0


def test_pipeline_outlives_its_encoder(encoder):
    pipeline = encoder.pipeline
    del encoder
    assert pipeline.dump() == "[]"


def test_pipeline_is_not_constructible():
    with pytest.raises(TypeError):
        vorn_voice.VornPipeline()
