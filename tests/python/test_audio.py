import array
import math
import random
import struct
import threading

import numpy as np
import pytest

import vorn_voice as vv


def enc_config(**kw):
    return vv.VornAudioEncoderConfig(**kw)


def tone(freq, rate, seconds, channels=1, amp=0.5):
    t = np.arange(int(rate * seconds)) / rate
    mono = (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)
    return np.repeat(mono, channels) if channels == 2 else mono


def drain(encoder):
    out = []
    while (r := encoder.pop()) is not None:
        out.append(r)
    return out


def audio_fields(datagram):
    """Sequence number, time point and end-of-spurt flag of an audio datagram."""
    assert datagram[0] == 0 and datagram[1] == 1
    i = datagram.index(b"\x01\xce", 2)  # key 1 of the audio map, uint 32 form
    seq, = struct.unpack(">I", datagram[i + 2:i + 6])
    assert datagram[i + 6:i + 8] == b"\x02\xce"
    tp, = struct.unpack(">I", datagram[i + 8:i + 12])
    return seq, tp, datagram[i + 12:i + 14] == b"\x03\xc3"


class TestEncoderConfig:
    def test_defaults_and_bitrate_choice(self):
        c = enc_config()
        assert (c.sample_rate, c.stereo, c.application_voip, c.bitrate_bps, c.packet_loss_perc,
                c.position_update_interval_ms) == (48000, False, True, 32000, 15, 0)
        s = enc_config(stereo=True)
        assert s.bitrate_bps == 128000
        s.stereo = False
        assert s.bitrate_bps == 128000  # chosen once, in the constructor
        assert enc_config(stereo=True, bitrate_bps=64000).bitrate_bps == 64000

    def test_presets(self):
        v = vv.VornAudioEncoderConfig.voice_mono(16000)
        assert (v.sample_rate, v.stereo, v.application_voip, v.bitrate_bps, v.packet_loss_perc) == (16000, False, True, 32000, 15)
        m = vv.VornAudioEncoderConfig.music_stereo(44100)
        assert (m.sample_rate, m.stereo, m.application_voip, m.bitrate_bps) == (44100, True, False, 128000)

    def test_setters_check_types_and_ranges(self):
        c = enc_config()
        with pytest.raises(TypeError):
            c.bitrate_bps = 1.5
        with pytest.raises(OverflowError):
            c.sample_rate = -1
        with pytest.raises(OverflowError):
            enc_config(packet_loss_perc=2**32)
        c.bitrate_bps = 24000
        assert c.bitrate_bps == 24000

    def test_signature_in_docstring(self):
        assert "VornAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, " \
               "packet_loss_perc=15, position_update_interval_ms=0)" in vv.VornAudioEncoderConfig.__init__.__doc__
        assert "VornAudioDecoderConfig(sample_rate=48000, stereo=False)" in vv.VornAudioDecoderConfig.__init__.__doc__


class TestEncoder:
    def test_fresh_encoder_and_first_block(self):
        e = vv.VornEncoder(enc_config())
        assert e.pop() is None
        assert e.is_silent
        e.push([0.0] * 960)
        datagram, changed, silent = e.pop()
        assert (changed, silent) == (True, False)
        assert datagram[:5] == b"\x00\x01\x00\x91\x90"  # audio, peer 0, channel 0 at the origin
        assert e.pop() is None

    def test_numbering_of_consecutive_blocks(self):
        e = vv.VornEncoder(enc_config(), peer_id=300)
        e.push(tone(440, 48000, 0.1))
        out = drain(e)
        assert len(out) == 5
        fields = [audio_fields(d) for d, _, _ in out]
        for (s0, t0, _), (s1, t1, _) in zip(fields, fields[1:]):
            assert s1 == (s0 + 1) % 2**32
            assert t1 == (t0 + 1800) % 2**32
        assert out[0][0][2:5] == b"\xcd\x01\x2c"  # peer id 300
        assert [c for _, c, _ in out] == [True, False, False, False, False]

    @pytest.mark.parametrize("make", [
        lambda x: x.tolist(),
        lambda x: x,
        lambda x: array.array("f", x.tolist()),
        lambda x: memoryview(x),
        lambda x: x.astype(np.float64),
        lambda x: tuple(x.tolist()),
    ])
    def test_push_accepts_sequences_and_float32_buffers(self, make):
        e = vv.VornEncoder(enc_config())
        e.push(make(tone(440, 48000, 0.04)))
        assert e.dump()["queue"] == {"entries": 2, "size": 3840}

    @pytest.mark.parametrize("bad", ["0.1 0.2", b"\x00" * 8, bytearray(8), 5, [0.1, "x"], None])
    def test_push_refuses_text_bytes_and_non_numbers(self, bad):
        e = vv.VornEncoder(enc_config())
        with pytest.raises(TypeError):
            e.push(bad)
        assert e.dump()["queue"]["entries"] == 0

    def test_position_limit_and_channel_checks(self):
        e = vv.VornEncoder(enc_config())
        for ch in range(12):
            e.set_position(1.0, 2.0, 3.0, ch)
        with pytest.raises(vv.VornError) as info:
            e.set_position(0, 0, 0, 12)
        assert str(info.value) == "position limit reached (12)"
        e.set_position(5.0, 0, 0, 11)  # an existing channel may still change
        with pytest.raises(vv.VornError, match=r"^invalid channel; must be in range 0\.\.=63$"):
            e.clear_position(64)
        with pytest.raises(vv.VornError, match=r"^invalid channel; must be in range 0\.\.=63$"):
            e.set_position(0, 0, 0, 64)
        with pytest.raises(OverflowError):
            e.set_position(0, 0, 0, 256)
        with pytest.raises(OverflowError):
            e.clear_position(-1)

    @pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
    def test_non_finite_coordinates_are_refused_without_change(self, bad):
        e = vv.VornEncoder(enc_config())
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        with pytest.raises(vv.VornError):
            e.set_position(0.0, bad, 0.0, 3)
        e.push([0.0] * 960)
        d.push(e.pop()[0])
        assert [p.channel for p in d.positions] == [0]

    def test_position_changes_reach_the_decoder(self):
        e = vv.VornEncoder(enc_config())
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        e.set_position(1.5, -2.0, 0.0625, 7)
        e.clear_position(0)
        e.push([0.0] * 960)
        assert d.push(e.pop()[0]) is True
        assert [repr(p) for p in d.positions] == ["VornPosition(channel=7, x=1.5, y=-2, z=0.0625)"]
        assert d.active_channels == 1 << 7
        assert d.position(0) is None

    def test_dump(self):
        e = vv.VornEncoder(enc_config(stereo=True))
        d = e.dump()
        assert list(d) == ["sample_rate", "stereo", "queue", "encoder", "pipeline"]
        assert d["stereo"] is True and d["pipeline"] == []
        assert d["encoder"]["opus"]["bitrate"] == 128000
        assert d["encoder"]["is_silent"] is True


@pytest.mark.parametrize("make", [lambda: vv.VornEncoder(vv.VornAudioDecoderConfig()),
                                  lambda: vv.VornDecoder(vv.VornAudioEncoderConfig()),
                                  lambda: vv.VornEncoder(None), lambda: vv.VornEncoder(enc_config(), peer_id=-1)])
def test_constructors_check_argument_types(make):
    with pytest.raises((TypeError, OverflowError)):
        make()


class TestDecoder:
    def test_fresh_decoder(self):
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        assert (d.peer_id, d.ssrc_id, d.positions, d.active_channels, d.is_silent) == (0, 0, [], 0, True)
        samples, silent = d.pop(960)
        assert samples == [0.0] * 960 and silent is True

    @pytest.mark.parametrize("data, cause", [
        (b"", "h3 frame id must be zero"),
        (b"\x01\x00\x07\x90", "h3 frame id must be zero"),
        (b"\x00\x02\x05\x00\x00hi", "not a media datagram"),
        (b"\x00\x01\x07\x90\x80\x00", "trailing bytes"),
        (b"\x00\x00\x07\x91\x91\x40", "invalid channel"),
        (b"\x00\x00", "failed to read MessagePack marker"),
    ])
    def test_bad_datagrams_raise_and_change_nothing(self, data, cause):
        e = vv.VornEncoder(enc_config(), peer_id=9)
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        e.push([0.0] * 960)
        d.push(e.pop()[0])
        before = (d.peer_id, d.positions[0].channel, d.dump()["decoder"])
        with pytest.raises(vv.VornError) as info:
            d.push(data)
        assert str(info.value) == "failed to decode packet; " + cause
        assert (d.peer_id, d.positions[0].channel, d.dump()["decoder"]) == before

    def test_unknown_type_changes_nothing(self):
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        assert d.push(b"\x00\x03\x07\x90") is False
        assert d.peer_id == 0 and d.positions == []

    def test_positions_changed_flag(self):
        e = vv.VornEncoder(enc_config(), peer_id=5)
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        e.push([0.0] * 1920)
        (a, _, _), (b, _, _) = drain(e)
        assert d.push(a) is True
        assert d.push(b) is False
        assert d.peer_id == 5
        assert repr(d.position(0)) == "VornPosition(channel=0, x=0, y=0, z=0)"
        assert d.position(1) is None
        assert d.push(b"\x00\x00\x05\x90") is True  # media-only: no positions any more
        assert d.active_channels == 0

    def test_pop_sizes_at_other_rates(self):
        d = vv.VornDecoder(vv.VornAudioDecoderConfig(44100, False))
        for _ in range(5):
            samples, _ = d.pop(441)
            assert len(samples) == 441
        s = vv.VornDecoder(vv.VornAudioDecoderConfig(48000, True))
        before = sum(s.dump()["decoder"]["jitter_buffer"][k] for k in ("audio_voice", "audio_silence", "audio_lost"))
        s.pop(1920)
        after = sum(s.dump()["decoder"]["jitter_buffer"][k] for k in ("audio_voice", "audio_silence", "audio_lost"))
        assert after - before == 1

    def test_pop_into_caller_buffer(self):
        e = vv.VornEncoder(enc_config())
        d = vv.VornDecoder(vv.VornAudioDecoderConfig())
        e.push(tone(440, 48000, 0.2))
        buf = np.full(960, 7.0, dtype=np.float32)
        for datagram, _, _ in drain(e):
            d.push(datagram)
        out, silent = d.pop(960, out=buf)
        assert out is buf and not np.any(buf == 7.0)
        with pytest.raises(TypeError):
            d.pop(10, out=np.zeros(10, dtype=np.float64))
        with pytest.raises(ValueError):
            d.pop(10, out=np.zeros(5, dtype=np.float32))
        with pytest.raises(TypeError):
            d.pop(10, out=bytes(40))


def loop_through(samples, rate, channels, out_rate=None, loss=None):
    """Encodes samples, delivers every datagram (except the lost ones), decodes 20 ms at a time."""
    out_rate = out_rate or rate
    e = vv.VornEncoder(enc_config(sample_rate=rate, stereo=channels == 2))
    d = vv.VornDecoder(vv.VornAudioDecoderConfig(out_rate, channels == 2))
    chunk = rate // 50 * channels
    out_chunk = out_rate // 50 * channels
    decoded, blocks = [], []
    sent = dropped = 0
    for i in range(0, len(samples), chunk):
        e.push(samples[i:i + chunk])
        for datagram, _, _ in drain(e):
            sent += 1
            if loss and loss(sent):
                dropped += 1
                continue
            d.push(datagram)
        part, silent = d.pop(out_chunk)
        decoded.extend(part)
        blocks.append((part, silent))
    return np.array(decoded, dtype=np.float32), blocks, d, sent, dropped


def best_correlation(reference, decoded, max_lag):
    best = 0.0
    n = len(reference) - max_lag
    for lag in range(0, max_lag):
        seg = decoded[lag:lag + n]
        if len(seg) < n:
            break
        c = np.corrcoef(reference[:n], seg)[0, 1]
        best = max(best, c)
    return best


@pytest.mark.parametrize("rate, channels", [(48000, 1), (44100, 1), (16000, 1), (48000, 2), (44100, 2)])
def test_tone_survives_the_round_trip(rate, channels):
    signal = tone(440, rate, 2.0, channels)
    decoded, _, _, _, _ = loop_through(signal, rate, channels)
    if channels == 2:
        assert np.allclose(decoded[0::2], decoded[1::2], atol=0.05)
        signal, decoded = signal[0::2], decoded[0::2]
    # Past the codec's start-up (it settles its mode within the first second), half a
    # second of input against the delayed output.
    ref = signal[rate: rate + rate // 2]
    out = decoded[rate:]
    assert best_correlation(ref, out, rate // 10) >= 0.95


def test_loss_is_concealed_and_counted():
    rng = random.Random(1234)
    rate = 48000
    t = np.arange(rate * 3) / rate
    speech = (0.4 * np.sin(2 * np.pi * 220 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))).astype(np.float32)
    lost = set()

    def loss(n):
        if 5 < n < 140 and rng.random() < 0.10:
            lost.add(n)
            return True
        return False

    _, blocks, d, sent, dropped = loop_through(speech, rate, 1, loss=loss)
    assert dropped == len(lost) > 5
    jb = d.dump()["decoder"]["jitter_buffer"]
    assert jb["packets_lost"] == dropped
    assert jb["audio_lost"] >= 1
    # From the first voiced block to the end of the signal, no block is all zeros.
    first = next(i for i, (part, _) in enumerate(blocks) if any(part))
    for part, _ in blocks[first:]:
        assert any(abs(x) > 1e-4 for x in part)


@pytest.mark.parametrize("cls, make", [
    ("VornEncoder", lambda: vv.VornEncoder(enc_config())),
    ("VornDecoder", lambda: vv.VornDecoder(vv.VornAudioDecoderConfig())),
])
def test_bound_to_creating_thread(cls, make):
    obj = make()
    errors = []

    def use():
        for action in (lambda: obj.dump(), lambda: obj.is_silent, lambda: obj.pipeline):
            try:
                action()
            except Exception as exc:  # noqa: BLE001 - the exception class is what is tested
                errors.append(exc)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 3
    for exc in errors:
        assert isinstance(exc, RuntimeError) and not isinstance(exc, vv.VornError)
        assert cls in str(exc) and "another thread" in str(exc)
    assert obj.dump()["sample_rate"] == 48000  # still fine on its own thread


def test_other_classes_work_from_any_thread():
    e = vv.VornEncoder(enc_config())
    p = e.pipeline
    result = []
    t = threading.Thread(target=lambda: result.append(p.dump()))
    t.start()
    t.join()
    assert result == ["[]"]
