import threading

import pytest

import vorn_voice


def test_version():
    assert vorn_voice.__version__ == "2.0.0"


def test_error_class_identity():
    err = vorn_voice.VornError
    assert err.__name__ == "PyVornError"
    assert err.__module__ == "vorn_voice"
    assert issubclass(err, Exception)
    assert err.__bases__ == (Exception,)
    e = err("some text")
    assert str(e) == "some text"
    assert e.args == ("some text",)


def test_registration_order():
    names = [n for n in vars(vorn_voice) if not n.startswith("__") or n == "__version__"]
    assert names[0] == "VornError"
    assert names[-1] == "__version__"
    order = [
        "VornConnectionPool", "VornRoom", "VornConnectionStats", "VornDatagram", "VornDatagramStream",
        "VornRpcStream", "VornSocket", "VornSocketInfo", "VornSocketMessage", "VornSocketStream",
        "VornSocketType", "VornEncoder", "VornDecoder", "VornAudioEncoderConfig", "VornAudioDecoderConfig",
        "VornPosition", "VornPipeline", "VornVadConfig", "VornVadSensitivity", "VornApmConfig",
        "VornNoiseSuppressionLevel", "VornGainControllerVersion", "VornViConfig", "VornEffectType",
        "VornTokenGenerator", "VornCipher", "VornCryptoPeerStatus",
    ]
    classes = names[1:-1]
    assert classes == [n for n in order if n in classes]
    assert "VornEffectType" in classes


def test_module_docstring_names_the_areas():
    doc = vorn_voice.__doc__
    for word in ("Opus", "VAD", "APM", "token", "VornConnectionPool", "PeerJoined", "PeerLeft"):
        assert word in doc


E = vorn_voice.VornEffectType


@pytest.mark.parametrize(
    "member, number, text",
    [(E.Vad, 0, "VornEffectType.Vad"), (E.Apm, 1, "VornEffectType.Apm"),
     (E.Vi, 2, "VornEffectType.Vi"), (E.Custom, 3, "VornEffectType.Custom")],
)
def test_enum_members(member, number, text):
    assert int(member) == number
    assert repr(member) == text
    assert member == number and not (member != number)
    assert member == getattr(E, text.split(".")[1])
    assert isinstance(member, E)


def test_enum_comparisons():
    assert E.Apm == 1
    assert 1 == E.Apm
    assert not (E.Apm == E.Vi)
    assert E.Apm != E.Vi
    assert E.Apm != 2
    assert not (E.Apm == 2**70)
    assert E.Apm != "Apm"       # NotImplemented falls back to identity
    assert not (E.Apm == 1.0)   # floats are not integers here
    with pytest.raises(TypeError):
        E.Apm < 2
    assert len({E.Apm, E.Apm, E.Vi}) == 2
