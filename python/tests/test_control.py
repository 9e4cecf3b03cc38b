"""tamsel.Control: methods by name and dispatch id, Python types in and
out, errors as tamsel.Error."""
from __future__ import annotations

import os

import pytest

import tamsel

# Methods of the automation interface and of the extension table, with
# their dispatch ids.
DISPATCH = [
    ("GetStatusText", 4),
    ("GetNumberOfParameters", 22),
    ("GetState", 28),
    ("StoreParameters", 100),
    ("SetParamValueBytes", None),
    ("LssFastscan", 120),
    ("SetProfinetInterface", 127),
]


def test_version_is_the_projects():
    assert tamsel.__version__ == os.environ.get("TAMSEL_VERSION", tamsel.__version__)
    assert tamsel.__version__.count(".") >= 1
    assert issubclass(tamsel.Error, Exception)


@pytest.mark.parametrize("name,dispid", DISPATCH)
def test_every_method_by_name(bench, name, dispid):
    with tamsel.Control() as control:
        assert name in control.methods()
        assert name in dir(control)
        assert callable(getattr(control, name))
        if dispid is not None and name.startswith("Get"):
            assert control.call(dispid) == control.call(name) == getattr(control, name)()


def test_results_come_back_as_python_types(bench):
    with tamsel.Control() as control:
        control.SetLanguageEnglish()
        assert control.GetState() == -1 or isinstance(control.GetState(), int)
        assert type(control.GetState()) is int
        assert type(control.GetStatusText()) is str
        assert type(control.IsCyclicReadByMaster(0x6083)) is bool
        assert type(control.GetDrivePositionActualValue()) is float
        assert control.SetTraceLevel(1) is None
        # A property by its dispatch id: the language.
        assert type(control.call(1)) is int


# Calls the control cannot make: each raises tamsel.Error with a text
# that names the method, and never reaches the control.
REFUSED = [
    ("NoSuchMethod", (), "NoSuchMethod"),
    (9999, (), "9999"),
    ("GetDevice", (1, 2, 3), "GetDevice"),
    ("GetParamValue", ("not a number", 0), "GetParamValue"),
    ("GetDevice", ([1],), "list"),
    ("GetDevice", (1 << 70,), "64 bits"),
]


@pytest.mark.parametrize("method,args,named", REFUSED)
def test_refused_calls_raise_error(bench, method, args, named):
    with tamsel.Control() as control:
        with pytest.raises(tamsel.Error) as raised:
            control.call(method, *args)
        assert named in str(raised.value)
        assert raised.value.abort_code is None
        # The control still answers after the refusal.
        assert type(control.GetState()) is int


def test_unknown_attribute_is_attribute_error(bench):
    with tamsel.Control() as control:
        with pytest.raises(AttributeError):
            control.NoSuchMethod


def test_closed_control_refuses_calls(bench):
    control = tamsel.Control()
    control.close()
    assert control.closed
    with pytest.raises(tamsel.Error, match="closed"):
        control.call("GetState")
    with pytest.raises(AttributeError):
        control.GetState
    with pytest.raises(tamsel.Error, match="closed"):
        control.events(timeout=5)


def test_help_is_readable():
    import pydoc

    text = pydoc.render_doc(tamsel, renderer=pydoc.plaintext)
    # Every public name with its documentation, in one page.
    for words in ("connect(bus", "class Control", "class Drive", "abort_code", "events(self, timeout", "on_event(self",
                  "move_to(self, position", "Error"):
        assert words in text, words
