"""The voice activity effect from Python: configuration classes, insert_vad,
set_vad_config, the dump, and what an encoder sends with it."""

import json
import math

import pytest

import vorn_voice

V = vorn_voice


@pytest.fixture
def encoder():
    return V.VornEncoder(V.VornAudioEncoderConfig())


def test_sensitivity_defaults_and_fields():
    s = V.VornVadSensitivity()
    assert s.attack_threshold == pytest.approx(0.9)
    assert s.release_threshold == pytest.approx(0.8)
    s.attack_threshold = -30
    s.release_threshold = -40.5
    assert (s.attack_threshold, s.release_threshold) == (-30.0, -40.5)
    assert repr(V.VornVadSensitivity(0.5, 0.25)) == "VornVadSensitivity(attack_threshold=0.5, release_threshold=0.25)"


@pytest.mark.parametrize(
    "config, voice, gate",
    [
        (V.VornVadConfig(), (0.9, 0.8), None),
        (V.VornVadConfig(None, None), (0.9, 0.8), None),
        (V.VornVadConfig.disabled(), None, None),
        (V.VornVadConfig(V.VornVadSensitivity(0.7, 0.6), V.VornVadSensitivity(-30, -40)), (0.7, 0.6), (-30, -40)),
    ],
)
def test_config_ranges(config, voice, gate):
    def pair(r):
        return None if r is None else (pytest.approx(r.attack_threshold), pytest.approx(r.release_threshold))

    assert pair(config.voice_activity) == (None if voice is None else tuple(pytest.approx(v) for v in voice))
    assert pair(config.volume_gate) == (None if gate is None else tuple(pytest.approx(v) for v in gate))


def test_setting_a_range_to_none_switches_it_off():
    c = V.VornVadConfig()
    c.voice_activity = None
    c.volume_gate = V.VornVadSensitivity(-20, -30)
    assert c.voice_activity is None
    assert c.volume_gate.attack_threshold == -20


def test_insert_vad_and_dump(encoder):
    p = encoder.pipeline
    effect_id = p.insert_vad(0, V.VornVadConfig())
    assert effect_id != 0
    assert p.effect_count == 1
    assert p.get_effect_index(effect_id) == 0
    assert p.get_effect_type(effect_id) == V.VornEffectType.Vad
    assert json.loads(p.dump()) == [
        {"type": "vad", "voice_activity": {"attack_threshold": 0.9, "release_threshold": 0.8},
         "volume_gate": None, "buffer_size": 0}
    ]
    p.set_vad_config(effect_id, V.VornVadConfig(None, V.VornVadSensitivity(-30, -40)))
    assert json.loads(p.dump())[0]["volume_gate"] == {"attack_threshold": -30, "release_threshold": -40}


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda p: p.insert_vad(1, V.VornVadConfig()), "index 1 out of bounds for index (max: 0)"),
        (lambda p: p.set_vad_config(4242, V.VornVadConfig()), "effect with id 4242 not found"),
    ],
)
def test_vad_failures(encoder, call, text):
    with pytest.raises(V.VornError) as info:
        call(encoder.pipeline)
    assert str(info.value) == text


def test_silent_encoder_sends_nothing_and_keeps_time(encoder):
    encoder.pipeline.insert_vad(0, V.VornVadConfig())
    start = encoder.dump()["encoder"]["timestamp"]
    encoder.push([0.0] * 960 * 10)
    assert encoder.pop() is None
    assert encoder.is_silent
    assert encoder.dump()["queue"]["entries"] == 0
    assert json.loads(encoder.pipeline.dump())[0]["buffer_size"] == 2
    # Ten blocks in, eight released (two are held back), none sent; time runs on.
    assert (encoder.dump()["encoder"]["timestamp"] - start) % 2**32 == 8 * 1800


def _tone(blocks, amplitude):
    return [amplitude * math.sin(2 * math.pi * 440 * i / 48000) for i in range(960 * blocks)]


def test_talk_spurt_ends_with_one_end_of_spurt_packet(encoder):
    p = encoder.pipeline
    effect_id = p.insert_vad(0, V.VornVadConfig.disabled())
    # The volume gate only: no delay, the block's level decides.
    cfg = V.VornVadConfig()
    cfg.voice_activity = None
    cfg.volume_gate = V.VornVadSensitivity(-30, -40)
    p.set_vad_config(effect_id, cfg)

    encoder.push(_tone(3, 0.3))
    sent = [encoder.pop() for _ in range(3)]
    assert [s is not None for s in sent] == [True, True, True]
    assert sent[0][1:] == (True, False)  # silence changed: speaking now
    encoder.push([0.0] * 960 * 20)
    packets = [o for o in (encoder.pop() for _ in range(20)) if o is not None]
    # 15 quiet blocks are bridged by the hold and sent as speech; the 16th is the
    # end-of-spurt packet; the rest is dropped.
    assert [o[1:] for o in packets] == [(False, False)] * 15 + [(True, True)]
    assert encoder.pop() is None
